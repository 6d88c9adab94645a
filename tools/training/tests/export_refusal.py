"""What export.py says when it refuses a checkpoint, for the tests of the
networks Hushcore cannot run."""

import os
import sys
import tempfile

import torch

import export


def refusal(model):
    """(export.py's message, whether it wrote anything) for `model` saved as
    a checkpoint; None as the message when it did not refuse."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.pt")
        torch.save({"model": model.state_dict(), "config": model.cfg, "step": 7}, path)
        argv = sys.argv
        sys.argv = ["export.py", path, "/nonexistent-tool", os.path.join(tmp, "out")]
        try:
            export.main()
            message = None
        except SystemExit as e:
            message = str(e)
        finally:
            sys.argv = argv
        return message, os.path.exists(os.path.join(tmp, "out"))
