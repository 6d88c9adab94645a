#!/usr/bin/python3
"""Which packaged files become whose speech, and which become noise: a
speaker tagged wrongly leaks an unseen voice into training, a cry kept as
speech teaches the model screams, a voice or a tune kept as noise teaches
it to remove voices. Needs NumPy only: the packages themselves are not
read."""

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import make_data  # noqa: E402


class SpeakerTest(unittest.TestCase):
    CASES = [
        (make_data.tuxpaint_speaker, "animals/amphibians/frog-1_desc_fr.ogg", "tuxpaint-fr"),
        (make_data.tuxpaint_speaker, "animals/amphibians/frog-1_desc_sr@latin.ogg", "tuxpaint-sr@latin"),
        # A description without a language is the English one.
        (make_data.tuxpaint_speaker, "food/apple_desc.ogg", "tuxpaint-en"),
        # The stamp's own sound (a frog croaking) is no speech.
        (make_data.tuxpaint_speaker, "animals/amphibians/frog-1.ogg", None),
        (make_data.tuxpaint_speaker, "town/description_desc_es.png", None),
        (make_data.megaglest_speaker, "swordman_ack3.wav", "megaglest-swordman"),
        (make_data.megaglest_speaker, "battlemage_select12.wav", "megaglest-battlemage"),
        (make_data.megaglest_speaker, "swordman_die1.wav", None),
        (make_data.megaglest_speaker, "knife1.wav", None),
        (make_data.megaglest_speaker, "chicken_select1.wav", None),
        (make_data.megaglest_speaker, "evil_dragon_ack1.wav", None),
        (make_data.warzone_speaker, "audio/taunts/taunt2/cmgetit2.ogg", "warzone2100-taunt2"),
        (make_data.warzone_speaker, "audio/taunts/taunt1/hahaha1.ogg", None),
        (make_data.warzone_speaker, "audio/tutorial/tut12.ogg", "warzone2100"),
        (make_data.warzone_speaker, "audio/memressp/research/rescomp.ogg", "warzone2100"),
        (make_data.warzone_speaker, "audio/vtoltalk/v-onway1.ogg", "warzone2100-pilots"),
        (make_data.warzone_speaker, "audio/nexus/laugh1.ogg", None),
        (make_data.warzone_speaker, "audio/sfx/weapons/cannon.ogg", None),
        (make_data.zeroad_speaker, "audio/voice/persian/civ/civ_female_your_soldier_1.ogg", "0ad-persian-female"),
        (make_data.zeroad_speaker, "audio/voice/latin/civ/civ_male_attack_1.ogg", "0ad-latin-male"),
        (make_data.zeroad_speaker, "audio/voice/global/civ_dog_bark.ogg", None),
    ]

    def test_speaker_of_each_file(self):
        for speaker_of, path, speaker in self.CASES:
            with self.subTest(path=path):
                self.assertEqual(speaker_of(path), speaker)

    def test_cries_are_no_speech_but_words_holding_them_are(self):
        for name, speech in [("thanks2.ogg", True), ("soldier.ogg", True), ("diesel.ogg", True),
                             ("argh2.ogg", False), ("haha.ogg", False), ("boom2.ogg", False),
                             ("unit_die_3.ogg", False)]:
            with self.subTest(name=name):
                self.assertEqual(make_data.is_speech_name(name), speech)


class NoiseTest(unittest.TestCase):
    def test_voices_and_tunes_are_no_noise(self):
        for path, noise in [
            ("/usr/share/games/wesnoth/1.16/data/core/sounds/sword-1.ogg", True),
            ("/usr/share/games/torcs/data/sound/f360.wav", True),
            ("/usr/share/games/widelands/data/sound/hammering/hammering_00.ogg", True),
            ("/usr/share/sounds/lomiri/notifications/Blip.ogg", True),
            ("audio/sfx/vehicle/hovmove.ogg", True),
            ("/usr/share/games/wesnoth/1.16/data/core/sounds/human-female-die-2.ogg", False),
            ("/usr/share/games/wesnoth/1.16/data/core/sounds/yeti-hit.ogg", False),
            ("/usr/share/games/wesnoth/1.16/data/core/sounds/dwarf-laugh.wav", False),
            ("/usr/share/games/wesnoth/1.16/data/core/sounds/ambient/wardrums.ogg", False),
            ("/usr/share/games/redeclipse/data/sounds/player/female/pain1.ogg", False),
            ("/usr/share/sounds/lomiri/ringtones/Marimbach.ogg", False),
            ("/usr/share/games/widelands/data/sound/barbarians/taverns/inn_00.ogg", False),
            ("/usr/share/games/widelands/data/music/intro.ogg", False),
            # Horn signals among the workshops' machines.
            ("/usr/share/games/widelands/data/sound/military/under_attack.ogg", False),
            ("audio/actor/human/death/death_1.ogg", False),
        ]:
            with self.subTest(path=path):
                self.assertEqual(make_data.is_noise_path(path), noise)


class RumbleTest(unittest.TestCase):
    def test_rumble_goes_and_the_voice_stays(self):
        # Sines in one second at 16 kHz: how much of each is left, in dB.
        t = np.arange(16000) / 16000
        for hz, low, high in ((20, -99, -35), (30, -99, -20), (40, -99, -12), (80, -0.5, 0.1), (120, -0.2, 0.1), (1000, -0.1, 0.1)):
            with self.subTest(hz=hz):
                x = np.sin(2 * np.pi * hz * t).astype(np.float32)
                y = make_data.without_rumble(x)[4000:]  # past the filter's start
                left = 10 * np.log10(np.mean(y.astype(np.float64) ** 2) / np.mean(x[4000:].astype(np.float64) ** 2))
                self.assertTrue(low <= left <= high, f"{hz} Hz: {left:.2f} dB")

    def test_a_voice_over_rumble_becomes_a_clip_without_it(self):
        # Two words of a 150-Hz voice with silence around them, over a
        # steady 20-Hz rumble 6 dB louder than the voice: the rumble fills
        # the silences, so kept it would also fail the range test.
        t = np.arange(2 * 16000) / 16000
        voice = np.sin(2 * np.pi * 150 * t) * 0.1 * (((t > 0.3) & (t < 0.8)) | ((t > 1.2) & (t < 1.7)))
        rumble = np.sin(2 * np.pi * 20 * t) * 0.1 * 10 ** (6 / 20) / np.sqrt(2)
        clip = make_data.speech_clip((voice + rumble).astype(np.float32))
        self.assertIsNotNone(clip)
        spectrum = np.abs(np.fft.rfft(clip.astype(np.float64))) ** 2
        below = spectrum[np.fft.rfftfreq(len(clip), 1 / 16000) < 80].sum() / spectrum.sum()
        self.assertLess(below, 0.01)


if __name__ == "__main__":
    unittest.main()
