#!/usr/bin/python3
"""Makes the training material from Debian packages only, at 16 kHz:

- speech, every clip tagged with its speaker:
  - the telephony prompts of asterisk-core-sounds-{en,es,fr}-g722 (three
    speakers, 16 kHz);
  - the voice packs of hedgewars-data (15 packs, each its own speaker or
    character, 44.1 kHz: short calls and phrases);
  - the letters and syllables of klettres-data (one speaker per language,
    about 20 languages, 44.1 kHz);
  - the spoken words of ktuberling-data (one speaker per language);
  - the spoken loudspeaker names of sound-theme-freedesktop
    (audio-channel-*: "front left" and so on, one speaker) and of
    alsa-utils (another speaker);
  - the telephony prompts of asterisk-prompt-es-co and
    asterisk-prompt-fr-armelle (one Colombian Spanish and one French
    speaker, GSM at 8 kHz: telephone bandwidth);
  - the spoken stamp descriptions of tuxpaint-stamps-default (one speaker
    per language), the citizens' replies of 0ad-data (per civilisation and
    sex), the units' replies of megaglest-data (per unit), the messages,
    briefings, pilots and taunts of warzone2100-data, and the voice and
    announcer of redeclipse-data; cries and laughs left out by name
    (NOT_SPEECH);
  all decoded and resampled to 16 kHz (their bandwidth as recorded, up to
  8 kHz); clips with noise of their own under the voice are left out
  (MIN_DYNAMIC_RANGE_DB).
  Whole speakers are held out as voices the model never hears
  (UNSEEN_SPEAKERS: speech_unseen.npz). Of the others one file in ten,
  chosen by a hash of the file name (the split never changes), is held
  back (speech_val.npz: held-back files of voices it trains on); the rest
  is speech_train.npz.
  asterisk-core-sounds-it and -ru and colobot's sounds are never used: they
  are kept apart as an independent check;
- recorded noise: the sound effects of openttd-opensfx (unpacked from its
  sample catalogue), the sounds folder of lincity-ng-data (industry,
  traffic, crowds, water, machines) and sound-theme-freedesktop (its alerts
  and signals, not its spoken words); and sorted into four more kinds
  (NOISE_PACKAGES, and folders of three games' archives, ARCHIVE_NOISE): key
  strokes (bucklespring-data: a mechanical keyboard, each key's press and
  release), games' sound effects and tools, engines and machines,
  desktops' and messengers' alerts and ring tones; music, tunes, animals
  and anything named like a voice or a cry is left out (NOT_NOISE). One file in five of
  each source is held back for validation (whole recordings).

Generated noises (fans and hum, keyboard and mouse clicks, pink, brown and
white noise, rain-like crackle, babble) are made while training (noise.py).

Installs what it needs with apt-get (these packages are for training only
and are not part of scripts/install-deps).

Usage: make_data.py [OUT_DIR]   (default: build/training/data in the tree)
Writes OUT_DIR/speech_{train,val,unseen}.npz and noise_{train,val}.npz:
"audio" (all clips, float32, one after the other), "offsets" (clip starts,
and the total at the end), "names"; speech files also have "speakers",
noise files "sources".
"""

import hashlib
import io
import math
import os
import shutil
import re
import struct
import subprocess
import sys
import zipfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RATE = 16000
SNDFILE_EXT = (".wav", ".ogg", ".oga")
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PACKAGES = ["python3-torch", "python3-scipy", "python3-soundfile", "ffmpeg", "asterisk-core-sounds-en-g722",
            "asterisk-core-sounds-es-g722", "asterisk-core-sounds-fr-g722", "openttd-opensfx",
            "sound-theme-freedesktop", "lincity-ng-data", "hedgewars-data", "klettres-data", "ktuberling-data",
            "alsa-utils", "asterisk-prompt-es-co", "asterisk-prompt-fr-armelle", "tuxpaint-stamps-default",
            "megaglest-data", "warzone2100-data", "0ad-data", "redeclipse-data", "trigger-rally-data"]
# Recorded noises sorted by kind, from the packages' own files (dpkg -L).
NOISE_PACKAGES = {
    "typing": ["bucklespring-data"],
    "effects": ["frozen-bubble-data", "lbreakout2-data", "teeworlds-data", "extremetuxracer-data", "tuxtype-data",
                "wesnoth-1.16-data", "redeclipse-data", "bzflag-data", "chromium-bsu-data", "powermanga-data",
                "scorched3d-data", "supertux-data", "trackballs-data", "warmux-data", "caveexpress-data",
                "supertuxkart-data"],
    "machines": ["simutrans-pak64", "torcs-data", "widelands-data", "crrcsim-data", "stormbaancoureur-data",
                 "opencity-data", "flightgear-data-base"],
    "alerts": ["oxygen-sounds", "yaru-theme-sound", "deepin-sound-theme", "gnome-audio", "linphone-common",
               "pidgin-data", "lomiri-sounds", "psi-plus-sounds", "eiskaltdcpp-sounds"],
}
PACKAGES += [p for kind in NOISE_PACKAGES.values() for p in kind]
# Paths of these packages that hold music or voices, not noise: a model
# taught to silence them when nobody speaks learns to silence voices.
NOT_NOISE = ("music", "voice", "speech", "say", "talk", "taunt", "laugh", "scream", "yell", "cheer", "crowd",
             "announc", "hello", "vocal", "song", "sing", "/vo_", "fanfare", "horn-signals", "/player/", "groan",
             "shriek", "roar", "growl", "-die", "-hit", "/death/", "/fauna/", "ugg.", "wail", "zombie", "drums",
             "/ambience/morph", "redeclipse/data/sounds/theme", "redeclipse/data/sounds/original",
             "/lomiri/ringtones", "/animals/", "/farm/", "/critters/", "/taverns/", "lobby", "/military/",
             "widelands/data/sound/message", "/f3f/", "/codriver/", "supertux2/sounds/excellent",
             "supertux2/sounds/welldone", "supertux2/sounds/hurt", "grunts", "yeti_gna", "player-pain", "capuch",
             "misc/cows", "misc/moo", "misc/dog", "misc/rooster", "misc/sheep", "misc/wolf", "misc/frogs", "misc/gull",
             "misc/bird", "misc/bats", "fight4life", "/mk-viii/", "/tcas/", "checklist", "birds", "/ugh.", "/wee.",
             "airport_pa", "flute", "restaurant", "supertuxkart/data/tracks/")
# Sound effects and alerts are short; anything longer is a loop of music.
LONGEST_EFFECT_SECONDS = 30
# Telephony prompts of two more speakers (GSM, 8 kHz) and ALSA's spoken
# loudspeaker names.
EXTRA_SPEECH_DIRS = {"asterisk-es-co": "/usr/share/asterisk/sounds/es",
                     "asterisk-fr-armelle": "/usr/share/asterisk/sounds/fr"}
ALSA_SOUNDS = "/usr/share/sounds/alsa"
ASTERISK_DIRS = {"asterisk-en": "/usr/share/asterisk/sounds/en_US_f_Allison",
                 "asterisk-es": "/usr/share/asterisk/sounds/es_MX_f_Allison",
                 "asterisk-fr": "/usr/share/asterisk/sounds/fr_CA_f_June"}
HEDGEWARS_VOICES = "/usr/share/games/hedgewars/Data/Sounds/voices"
# Spoken descriptions of the paint program's stamps, one speaker per
# language (NAME_desc_LANG.ogg; NAME_desc.ogg is English).
TUXPAINT_STAMPS = "/usr/share/tuxpaint/stamps"
# Units' spoken replies (UNIT_ack3.wav, UNIT_select1.wav: "yes, my lord"),
# one speaker per unit; beasts' and monsters' calls are no speech.
MEGAGLEST_FACTIONS = "/usr/share/games/megaglest/techs/megapack/factions"
MEGAGLEST_NOT_SPEECH = {"behemoth", "bull", "carpet", "chicken", "cow", "daemon", "dragon", "evil_dragon", "eagle",
                        "golem", "pig", "ghost_armor", "dr", "genie"}
# Archives of two more games (zip): their spoken lines, and sound effects
# sorted into the noise kinds below.
WARZONE_ARCHIVE = "/usr/share/games/warzone2100/base.wz"
ZEROAD_ARCHIVE = "/usr/share/games/0ad/mods/public/public.zip"
TRIGGER_ARCHIVE = "/usr/share/games/trigger-rally/data.zip"
REDECLIPSE_SOUNDS = "/usr/share/games/redeclipse/data/sounds"
# Cries, laughs and blasts among spoken lines: no speech.
NOT_SPEECH = {"argh", "haha", "hahaha", "laugh", "boom", "pzap", "scream", "die", "death", "pain", "grunt"}
# Sound effects in the two archives, by folder: (kind, folder prefix).
ARCHIVE_NOISE = {
    WARZONE_ARCHIVE: [("machines", "audio/sfx/vehicle/"), ("effects", "audio/sfx/weapons/"),
                      ("effects", "audio/sfx/explons/"), ("effects", "audio/sfx/building/"),
                      ("effects", "audio/sfx/misc/"), ("alerts", "audio/sfx/interfce/"),
                      ("alerts", "audio/radclick/")],
    ZEROAD_ARCHIVE: [("effects", "audio/resource/"), ("effects", "audio/attack/impact/"),
                     ("effects", "audio/attack/weapon/"), ("effects", "audio/actor/singlesteps/"),
                     ("machines", "audio/attack/siege/"), ("machines", "audio/actor/ship/"),
                     ("machines", "audio/actor/gate/"), ("effects", "audio/attack/destruction/")],
    # A rally car's engine, gears and tyres; the co-driver's calls are a voice.
    TRIGGER_ARCHIVE: [("machines", "sounds/engine"), ("machines", "sounds/gear"), ("machines", "sounds/gravel"),
                      ("machines", "sounds/wind"), ("effects", "sounds/bang")],
}
ARCHIVE_TAGS = {WARZONE_ARCHIVE: "warzone2100", ZEROAD_ARCHIVE: "0ad", TRIGGER_ARCHIVE: "trigger-rally"}
KLETTRES = "/usr/share/klettres"
KTUBERLING_SOUNDS = "/usr/share/ktuberling/sounds"
# Voices never trained on, whole speakers (and a language's speakers in
# every package that has it, as one person may have recorded them all):
# three hedgewars packs, 0ad's Greek and Napatan citizens, and German,
# Portuguese, Ukrainian and Danish in klettres, ktuberling and tuxpaint.
# Several are high voices (women's, children's, cartoon characters').
UNSEEN_SPEAKERS = {"hedgewars-Mobster", "hedgewars-Default_es", "hedgewars-Default_uk", "hedgewars-Singer",
                   "klettres-de", "klettres-pt_BR", "ktuberling-de", "ktuberling-pt", "klettres-uk", "ktuberling-uk",
                   "klettres-da", "ktuberling-da", "tuxpaint-da", "0ad-napatan-female", "0ad-napatan-male",
                   "0ad-greek-female", "0ad-greek-male"}
OPENTTD_CATALOGUE = "/usr/share/games/openttd/baseset/opensfx/opensfx.cat"
LINCITY_SOUNDS = "/usr/share/games/lincity-ng/sounds"
FREEDESKTOP_SOUNDS = "/usr/share/sounds/freedesktop/stereo"
# The theme's loudspeaker test sounds are a voice saying "front left" and
# so on: speech, not noise.
FREEDESKTOP_SPOKEN = "audio-channel-"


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
    """An audio file (path or bytes) -> mono float32 at 16 kHz: what
    libsndfile reads (WAVE, Ogg Vorbis) in process, anything else (G.722)
    through ffmpeg."""
    import soundfile  # installed by install_packages()
    from scipy import signal
    if isinstance(path_or_bytes, bytes) or path_or_bytes.lower().endswith(SNDFILE_EXT):
        try:
            audio, rate = soundfile.read(io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes)
                                         else path_or_bytes, dtype="float64", always_2d=True)
        except RuntimeError:
            pass  # left to ffmpeg
        else:
            g = math.gcd(int(rate), RATE)
            return signal.resample_poly(audio.mean(axis=1), RATE // g, int(rate) // g).astype(np.float32)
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


def decode_or_skip(path):
    """decode(), or None (with a note) for a file (or archive entry) no
    decoder reads: a few packaged prompts are empty or damaged."""
    try:
        return decode(path)
    except RuntimeError as e:
        print(f"skipped: {e}", file=sys.stderr)
        return None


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


def is_noise_path(path):
    """False for a path named like music or a voice (NOT_NOISE)."""
    return not any(w in path.lower() for w in NOT_NOISE)


def is_speech_name(path):
    """False for a spoken line named like a cry, a laugh or a blast."""
    words = re.split(r"[^a-z]+", os.path.basename(path).lower())
    return not NOT_SPEECH.intersection(words)


def archive_entries(archive, keep):
    """(member, bytes) of the audio files in a zip archive whose names
    `keep` accepts, sorted."""
    with zipfile.ZipFile(archive) as z:
        names = sorted(n for n in z.namelist() if n.lower().endswith(SNDFILE_EXT) and keep(n))
        return [(n, z.read(n)) for n in names]


def tuxpaint_speaker(path):
    """tuxpaint-LANG for a stamp's spoken description, else None."""
    m = re.search(r"_desc(?:_([A-Za-z@]+))?\.ogg$", path)
    return None if m is None else f"tuxpaint-{m.group(1) or 'en'}"


def megaglest_speaker(path):
    """megaglest-UNIT for a unit's spoken reply, else None (other sounds,
    and beasts' calls)."""
    m = re.fullmatch(r"([a-z_]+?)_(?:ack|select)\d*\.wav", os.path.basename(path))
    return None if m is None or m.group(1) in MEGAGLEST_NOT_SPEECH else f"megaglest-{m.group(1)}"


def warzone_speaker(member):
    """The speaker of a spoken line in the game's archive, else None: the
    three taunting voices apart, the pilots' radio calls, and one voice for
    the rest (messages, briefings, tutorial)."""
    if not is_speech_name(member):
        return None
    m = re.match(r"audio/taunts/(taunt\d)/", member)
    if m:
        return f"warzone2100-{m.group(1)}"
    if member.startswith(("audio/vtoltalk/", "audio/trnsppil/")):
        return "warzone2100-pilots"
    if member.startswith(("audio/memressp/", "audio/tutorial/", "audio/countdown/", "audio/proxmessages/",
                          "audio/extra/", "sequenceaudio/")):
        return "warzone2100"
    return None


def zeroad_speaker(member):
    """0ad-CIV-SEX for a citizen's spoken reply, else None."""
    m = re.match(r"audio/voice/([a-z]+)/civ/civ_(female|male)_", member)
    return None if m is None else f"0ad-{m.group(1)}-{m.group(2)}"


def speech_sources():
    """(speaker, name, path or bytes) of every speech file, sorted."""
    files = []
    for speaker, d in ASTERISK_DIRS.items():
        files += [(speaker, os.path.relpath(os.path.join(d, f), "/usr/share/asterisk/sounds"), os.path.join(d, f))
                  for f in os.listdir(d) if f.endswith(".g722")]
    for pack in os.listdir(HEDGEWARS_VOICES):
        d = os.path.join(HEDGEWARS_VOICES, pack)
        files += [(f"hedgewars-{pack}", f"hedgewars/{pack}/{f}", os.path.join(d, f))
                  for f in os.listdir(d) if f.endswith(".ogg")]
    for lang in os.listdir(KLETTRES):
        for sub in ("alpha", "syllab"):
            d = os.path.join(KLETTRES, lang, sub)
            if os.path.isdir(d):
                files += [(f"klettres-{lang}", f"klettres/{lang}/{sub}/{f}", os.path.join(d, f))
                          for f in os.listdir(d) if f.endswith(".ogg")]
    files += [("freedesktop-channels", "freedesktop/" + f, os.path.join(FREEDESKTOP_SOUNDS, f))
              for f in os.listdir(FREEDESKTOP_SOUNDS) if f.startswith(FREEDESKTOP_SPOKEN)]
    for speaker, d in EXTRA_SPEECH_DIRS.items():
        for base, _, names in os.walk(d):
            files += [(speaker, os.path.relpath(os.path.join(base, f), "/usr/share/asterisk/sounds"),
                       os.path.join(base, f)) for f in names if f.endswith(".gsm")]
    if os.path.isdir(ALSA_SOUNDS):
        files += [("alsa", "alsa/" + f, os.path.join(ALSA_SOUNDS, f)) for f in os.listdir(ALSA_SOUNDS)
                  if f.endswith(".wav") and f != "Noise.wav"]
    if os.path.isdir(KTUBERLING_SOUNDS):
        for lang in os.listdir(KTUBERLING_SOUNDS):
            d = os.path.join(KTUBERLING_SOUNDS, lang)
            if os.path.isdir(d):
                files += [(f"ktuberling-{lang}", f"ktuberling/{lang}/{f}", os.path.join(d, f))
                          for f in os.listdir(d) if f.endswith((".ogg", ".wav"))]
    for root, speaker_of, tag in ((TUXPAINT_STAMPS, tuxpaint_speaker, "tuxpaint"),
                                  (MEGAGLEST_FACTIONS, megaglest_speaker, "megaglest")):
        for base, _, names in os.walk(root):
            for f in names:
                speaker = speaker_of(f)
                if speaker:
                    path = os.path.join(base, f)
                    files.append((speaker, f"{tag}/" + os.path.relpath(path, root), path))
    for archive, speaker_of, tag in ((WARZONE_ARCHIVE, warzone_speaker, "warzone2100"),
                                     (ZEROAD_ARCHIVE, zeroad_speaker, "0ad")):
        files += [(speaker_of(member), f"{tag}/{member}", data)
                  for member, data in archive_entries(archive, lambda n: speaker_of(n) is not None)]
    for sub, speaker in (("voice", "redeclipse"), ("announcer", "redeclipse-announcer")):
        d = os.path.join(REDECLIPSE_SOUNDS, sub)
        files += [(speaker, f"redeclipse/{sub}/{f}", os.path.join(d, f)) for f in os.listdir(d)
                  if f.endswith(".ogg") and is_speech_name(f)]
    return sorted(files, key=lambda f: (f[0], f[1]))


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2))) if x.size else 0.0


# A clean recording's quiet frames lie far below its loud ones; a clip
# whose quietest 5 % of 10-ms frames come within this of its loudest 5 % is
# left out (hiss, hum or room noise under the voice: as a target it would
# teach the model to keep noise, and as a reference it would count noise
# removed as harm).
MIN_DYNAMIC_RANGE_DB = 25.0


def dynamic_range_db(x):
    frames = x[:len(x) // 160 * 160].astype(np.float64).reshape(-1, 160)
    energy = 10 * np.log10(np.mean(frames ** 2, axis=1) + 1e-12)
    return float(np.percentile(energy, 95) - np.percentile(energy, 5))


# Below a voice's lowest fundamental (about 70 Hz for a deep one) a
# recording holds only rumble: handling, wind on the microphone, a room's
# hum. Some recordings carry it louder than the voice itself (one voice's
# clips hold most of their power below 80 Hz one time in seven, another's
# over a third of the time): as a target it would teach the model to keep
# it, and as a reference it would count it removed as harm. A fourth-order
# high-pass at 60 Hz takes it away, 24 dB down at 30 Hz, and leaves 80 Hz
# within half a dB (70 Hz within 1.1).
RUMBLE_CUTOFF_HZ = 60.0


def without_rumble(x):
    from scipy import signal
    sos = signal.butter(4, RUMBLE_CUTOFF_HZ, "highpass", fs=RATE, output="sos")
    return signal.sosfilt(sos, x.astype(np.float64)).astype(np.float32)


def trim(x, threshold=1e-4):
    idx = np.flatnonzero(np.abs(x) > threshold)
    return x[idx[0]:idx[-1] + 1] if idx.size else x[:0]


def speech_clip(audio):
    """A decoded speech recording as a clip: its rumble taken away and its
    silent ends trimmed; None when it is too short, too quiet, or has
    noise of its own under the voice (MIN_DYNAMIC_RANGE_DB)."""
    audio = without_rumble(audio)
    audio = trim(audio, 1e-3 * max(np.max(np.abs(audio), initial=0.0), 1e-3))
    if len(audio) < RATE // 4 or rms(audio) < 1e-4 or dynamic_range_db(audio) < MIN_DYNAMIC_RANGE_DB:
        return None
    return audio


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

    speech_files = speech_sources()
    with ThreadPoolExecutor(8) as pool:
        decoded = list(pool.map(lambda f: decode_or_skip(f[2]), speech_files))
    train, val, unseen = [], [], []
    for (speaker, name, _), audio in zip(speech_files, decoded):
        audio = speech_clip(audio) if audio is not None else None
        if audio is None:
            continue
        part = unseen if speaker in UNSEEN_SPEAKERS else val if held_back(name, 10) else train
        part.append((name, audio, speaker))
    for part, split in ((train, "train"), (val, "val"), (unseen, "unseen")):
        save(os.path.join(out, f"speech_{split}.npz"), [c[:2] for c in part],
             dict(speakers=np.array([c[2] for c in part])))
        print(f"  {len(set(c[2] for c in part))} speakers: {', '.join(sorted(set(c[2] for c in part)))}")

    recorded = []
    for name, wav in openttd_entries():
        recorded.append(("openttd", name, wav))
    audio_ext = (".wav", ".ogg", ".oga")
    for f in sorted(f for f in os.listdir(LINCITY_SOUNDS) if f.lower().endswith(audio_ext)):
        recorded.append(("lincity", "lincity/" + f, os.path.join(LINCITY_SOUNDS, f)))
    for f in sorted(f for f in os.listdir(FREEDESKTOP_SOUNDS)
                    if f.lower().endswith(audio_ext) and not f.startswith(FREEDESKTOP_SPOKEN)):
        recorded.append(("freedesktop", "freedesktop/" + f, os.path.join(FREEDESKTOP_SOUNDS, f)))
    for kind, packages in NOISE_PACKAGES.items():
        for package in packages:
            listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout.split("\n")
            for path in sorted(listed):
                if path.lower().endswith(audio_ext + (".flac", ".wv")) and os.path.isfile(path) and is_noise_path(path):
                    recorded.append((kind, f"{package}/{os.path.basename(path)}", path))
    for archive, folders in ARCHIVE_NOISE.items():
        tag = ARCHIVE_TAGS[archive]
        for kind, folder in folders:
            recorded += [(kind, f"{tag}/{member}", data) for member, data in
                         archive_entries(archive, lambda n: n.startswith(folder) and is_noise_path(n))]
    with ThreadPoolExecutor(6) as pool:
        decoded = list(pool.map(lambda r: decode_or_skip(r[2]), recorded))
    train, val, train_src, val_src = [], [], [], []
    for (source, name, _), audio in zip(recorded, decoded):
        if audio is None:
            continue
        audio = trim(audio)
        if len(audio) < RATE // 10 or rms(audio) < 1e-4:
            continue
        if source in ("effects", "alerts") and len(audio) > LONGEST_EFFECT_SECONDS * RATE:
            continue
        if held_back(name, 5):
            val.append((name, audio))
            val_src.append(source)
        else:
            train.append((name, audio))
            train_src.append(source)
    save(os.path.join(out, "noise_train.npz"), train, dict(sources=np.array(train_src)))
    save(os.path.join(out, "noise_val.npz"), val, dict(sources=np.array(val_src)))
    for source in dict.fromkeys(train_src + val_src):
        print(f"  {source}: {train_src.count(source)} recordings trained on, {val_src.count(source)} held back")


if __name__ == "__main__":
    main()
