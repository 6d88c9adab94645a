#!/usr/bin/python3
"""Makes the training material from Debian packages only, at 16 kHz:

- speech: the telephony prompts of asterisk-core-sounds-{en,es,fr}-g722,
  decoded with ffmpeg; whole files are held back for validation (one in
  ten, chosen by a hash of the file name, so the split never changes);
- recorded noise: the sound effects of openttd-opensfx (unpacked from its
  sample catalogue), the sounds folder of lincity-ng-data (industry,
  traffic, crowds, water, machines) and sound-theme-freedesktop; one file
  in five of each source is held back for validation.

Generated noises (fans and hum, keyboard and mouse clicks, pink, brown and
white noise, rain-like crackle, babble) are made while training (noise.py).

Installs what it needs with apt-get (these packages are for training only
and are not part of scripts/install-deps).

Usage: make_data.py [OUT_DIR]   (default: build/training/data in the tree)
Writes OUT_DIR/{speech,noise}_{train,val}.npz: "audio" (all clips, float32,
one after the other), "offsets" (clip starts, and the total at the end),
"names"; noise files also have "sources".
"""

import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RATE = 16000
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PACKAGES = ["python3-torch", "python3-scipy", "python3-soundfile", "ffmpeg", "asterisk-core-sounds-en-g722",
            "asterisk-core-sounds-es-g722", "asterisk-core-sounds-fr-g722", "openttd-opensfx",
            "sound-theme-freedesktop", "lincity-ng-data"]
SPEECH_DIRS = ["/usr/share/asterisk/sounds/en_US_f_Allison", "/usr/share/asterisk/sounds/es_MX_f_Allison",
               "/usr/share/asterisk/sounds/fr_CA_f_June"]
OPENTTD_CATALOGUE = "/usr/share/games/openttd/baseset/opensfx/opensfx.cat"
LINCITY_SOUNDS = "/usr/share/games/lincity-ng/sounds"
FREEDESKTOP_SOUNDS = "/usr/share/sounds/freedesktop/stereo"


def install_packages():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0
               or b"Status: install ok installed" not in subprocess.run(["dpkg", "-s", p], capture_output=True).stdout]
    if not missing:
        return
    prefix = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    cmd = prefix + ["apt-get", "install", "-y", "--no-install-recommends"] + missing
    if subprocess.run(cmd, env=env).returncode != 0:
        subprocess.run(prefix + ["apt-get", "update"], env=env, check=True)
        subprocess.run(cmd, env=env, check=True)


def decode(path_or_bytes):
    """Any file ffmpeg reads -> mono float32 at 16 kHz."""
    args = ["ffmpeg", "-nostdin", "-loglevel", "error"]
    data = None
    if isinstance(path_or_bytes, bytes):
        args += ["-i", "pipe:0"]
        data = path_or_bytes
    else:
        args += ["-i", path_or_bytes]
    args += ["-ac", "1", "-ar", str(RATE), "-f", "f32le", "pipe:1"]
    out = subprocess.run(args, input=data, capture_output=True)
    if out.returncode != 0:
        raise RuntimeError(f"ffmpeg cannot decode {path_or_bytes if data is None else 'a catalogue entry'}: "
                           f"{out.stderr.decode(errors='replace').strip()}")
    return np.frombuffer(out.stdout, np.float32).copy()


def held_back(name, one_in):
    return int(hashlib.sha256(name.encode()).hexdigest(), 16) % one_in == 0


def openttd_entries():
    """The sample catalogue: a table of (offset, size) pairs, then per entry a
    name length byte, the name and a RIFF WAVE file."""
    with open(OPENTTD_CATALOGUE, "rb") as f:
        blob = f.read()
    first = struct.unpack_from("<I", blob, 0)[0] & 0x7FFFFFFF
    entries = []
    for i in range(first // 8):
        offset, size = struct.unpack_from("<II", blob, i * 8)
        offset &= 0x7FFFFFFF
        name_len = blob[offset]
        name = blob[offset + 1:offset + 1 + name_len].rstrip(b"\0").decode(errors="replace")
        wav = blob[offset + 1 + name_len:offset + size]
        if wav[:4] == b"RIFF":
            entries.append((f"openttd/{i:02d}-{name}", wav))
    return entries


def trim(x, threshold=1e-4):
    idx = np.flatnonzero(np.abs(x) > threshold)
    return x[idx[0]:idx[-1] + 1] if idx.size else x[:0]


def save(path, clips, extra=None):
    names = [c[0] for c in clips]
    audio = [c[1] for c in clips]
    offsets = np.concatenate([[0], np.cumsum([len(a) for a in audio])]).astype(np.int64)
    arrays = dict(audio=np.concatenate(audio).astype(np.float32), offsets=offsets, names=np.array(names))
    if extra:
        arrays.update(extra)
    np.savez(path, **arrays)
    print(f"{os.path.basename(path)}: {len(clips)} clips, {offsets[-1] / RATE / 60:.1f} min")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "training", "data")
    install_packages()
    if shutil.which("ffmpeg") is None:
        sys.exit("make_data.py: ffmpeg is missing")
    os.makedirs(out, exist_ok=True)

    speech_files = sorted(os.path.join(d, f) for d in SPEECH_DIRS for f in os.listdir(d) if f.endswith(".g722"))
    with ThreadPoolExecutor(4) as pool:
        decoded = list(pool.map(decode, speech_files))
    train, val = [], []
    for path, audio in zip(speech_files, decoded):
        audio = trim(audio)
        if len(audio) < RATE // 4:
            continue
        name = os.path.relpath(path, "/usr/share/asterisk/sounds")
        (val if held_back(name, 10) else train).append((name, audio))
    save(os.path.join(out, "speech_train.npz"), train)
    save(os.path.join(out, "speech_val.npz"), val)

    recorded = []
    for name, wav in openttd_entries():
        recorded.append(("openttd", name, wav))
    audio_ext = (".wav", ".ogg", ".oga")
    for f in sorted(f for f in os.listdir(LINCITY_SOUNDS) if f.lower().endswith(audio_ext)):
        recorded.append(("lincity", "lincity/" + f, os.path.join(LINCITY_SOUNDS, f)))
    for f in sorted(f for f in os.listdir(FREEDESKTOP_SOUNDS) if f.lower().endswith(audio_ext)):
        recorded.append(("freedesktop", "freedesktop/" + f, os.path.join(FREEDESKTOP_SOUNDS, f)))
    with ThreadPoolExecutor(4) as pool:
        decoded = list(pool.map(lambda r: decode(r[2]), recorded))
    train, val, train_src, val_src = [], [], [], []
    for (source, name, _), audio in zip(recorded, decoded):
        audio = trim(audio)
        if len(audio) < RATE // 10 or np.sqrt(np.mean(audio ** 2)) < 1e-4:
            continue
        if held_back(name, 5):
            val.append((name, audio))
            val_src.append(source)
        else:
            train.append((name, audio))
            train_src.append(source)
    save(os.path.join(out, "noise_train.npz"), train, dict(sources=np.array(train_src)))
    save(os.path.join(out, "noise_val.npz"), val, dict(sources=np.array(val_src)))


if __name__ == "__main__":
    main()
