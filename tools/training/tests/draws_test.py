#!/usr/bin/python3
"""How training draws its speech clips: without balancing, exactly the
draws the fixed validation sets were made with; balanced, each speaker by
the square root of its clip count. And what the soft-start, bang,
mid-word, hum, hum-moment, tone and late-voice draws give. Needs NumPy and SciPy."""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import noise  # noqa: E402


def clips(speakers):
    """Clips of 10 samples each, tagged with the given speakers."""
    n = len(speakers)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "speech.npz")
        np.savez(path, audio=np.zeros(10 * n, np.float32), offsets=np.arange(0, 10 * n + 1, 10),
                 names=np.array([f"clip{i}" for i in range(n)]), speakers=np.array(speakers))
        return noise.Clips(path)


def buzz():
    """2 s of a 200-Hz buzz with every harmonic to 4 kHz: more than half
    its power lies above 1.5 kHz."""
    t = np.arange(2 * noise.RATE) / noise.RATE
    return sum(np.sin(2 * np.pi * 200 * k * t) for k in range(1, 21))


def above(x, hz):
    """The share of x's power at hz and above."""
    p = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    return p[np.fft.rfftfreq(len(x), 1 / noise.RATE) >= hz].sum() / p.sum()


def buzz_voice(b):
    """Three 1-s clips of the buzz b, as speech."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "speech.npz")
        np.savez(path, audio=np.tile(b[:noise.RATE], 3).astype(np.float32),
                 offsets=np.arange(0, 3 * noise.RATE + 1, noise.RATE), names=np.array(["a", "b", "c"]))
        return noise.Clips(path)


class DrawTest(unittest.TestCase):
    def test_unbalanced_draws_are_the_plain_ones(self):
        c = clips(["a"] * 7 + ["b"] * 3)
        got, want = np.random.default_rng(5), np.random.default_rng(5)
        self.assertEqual([c.draw(got) for _ in range(200)], [int(want.integers(len(c))) for _ in range(200)])

    def test_balanced_draws_share_speakers_by_the_root_of_their_clips(self):
        # 100 clips of one speaker, 4 of another: by clip 96 % and 4 %,
        # balanced 10 : 2.
        c = clips(["many"] * 100 + ["few"] * 4)
        c.balance_speakers()
        rng = np.random.default_rng(7)
        drawn = np.array([c.draw(rng) for _ in range(20000)])
        self.assertTrue(((drawn >= 0) & (drawn < len(c))).all())
        self.assertAlmostEqual(float(np.mean(drawn >= 100)), 2 / 12, delta=0.01)
        # Within a speaker every clip alike.
        few = np.bincount(drawn[drawn >= 100] - 100, minlength=4) / np.sum(drawn >= 100)
        np.testing.assert_allclose(few, 0.25, atol=0.03)

    def test_kept_speakers_alone_are_drawn_and_still_balanced(self):
        # Kept alone: "few" and "other" by clip, 4 : 6; then balanced, 2 : sqrt(6).
        c = clips(["many"] * 100 + ["few"] * 4 + ["other"] * 6)
        c.keep_speakers(["few", "other"])
        rng = np.random.default_rng(3)
        drawn = np.array([c.draw(rng) for _ in range(20000)])
        self.assertTrue((drawn >= 100).all())
        self.assertAlmostEqual(float(np.mean(drawn < 104)), 0.4, delta=0.015)
        c.balance_speakers()
        drawn = np.array([c.draw(rng) for _ in range(20000)])
        self.assertTrue((drawn >= 100).all())
        self.assertAlmostEqual(float(np.mean(drawn < 104)), 2 / (2 + np.sqrt(6)), delta=0.015)
        with self.assertRaisesRegex(ValueError, "no clips of nobody"):
            c.keep_speakers(["few", "nobody"])

    def test_clips_without_speakers_refuse_to_balance(self):
        # Data from before the speaker tags: balancing would draw one clip
        # for ever, so it says why instead.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "speech.npz")
            np.savez(path, audio=np.zeros(30, np.float32), offsets=np.arange(0, 31, 10),
                     names=np.array(["a", "b", "c"]))
            c = noise.Clips(path)
        with self.assertRaisesRegex(ValueError, "make_data.py"):
            c.balance_speakers()


def voice():
    """Speech clips of 5 s at one steady level (a 200-Hz buzz), so that a
    3-s mixture holds no pause and its level is the draw's own doing."""
    t = np.arange(5 * noise.RATE) / noise.RATE
    buzz = sum(np.sin(2 * np.pi * 200 * k * t) / k for k in range(1, 6)).astype(np.float32)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "speech.npz")
        np.savez(path, audio=np.tile(buzz, 3), offsets=np.arange(0, 15 * noise.RATE + 1, 5 * noise.RATE),
                 names=np.array(["a", "b", "c"]))
        return noise.Clips(path)


def sounds():
    """One second of pink noise for each recorded source, for the second,
    quieter noise some mixtures add."""
    rng = np.random.default_rng(0)
    audio = np.concatenate([noise.shaped(rng, noise.RATE, 1.0) for _ in noise.RECORDED]).astype(np.float32)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "noise.npz")
        np.savez(path, audio=audio, offsets=np.arange(0, audio.size + 1, noise.RATE),
                 names=np.array([f"{k}/one" for k in noise.RECORDED]), sources=np.array(noise.RECORDED))
        return noise.Clips(path)


def level(x, start, end):
    """The RMS in dB between start and end seconds."""
    return 20 * np.log10(noise.rms(np.asarray(x[int(start * noise.RATE):int(end * noise.RATE)], np.float64)))


class MixtureDrawTest(unittest.TestCase):
    n = 3 * noise.RATE

    def test_soft_start_is_soft_speech_from_the_first_sample_after_a_short_burst(self):
        speech, recordings = voice(), sounds()
        for what, seed in [(w, s) for w in ("soft_start", "burst_start") for s in range(12)]:
            with self.subTest(what=what, seed=seed):
                x, s, kind, snr = noise.training_mixture(np.random.default_rng(seed), self.n, speech, recordings,
                                                         kind="white", draws=((what, 1.0),),
                                                         high_snr=(30.0, 30.0))
                self.assertEqual(snr, 30.0)
                # Speech from the first sample, its first 0.45 s 8-20 dB
                # below what follows the rise (by 1.65 s at the latest).
                self.assertGreater(abs(s[0]) + abs(s[1]), 0.0)
                down = level(s, 1.7, 3.0) - level(s, 0.0, 0.45)
                self.assertGreater(down, 7.5)
                self.assertLess(down, 20.5)
                v = x - s
                if what == "burst_start":
                    # The burst is the only noise: silence from 0.45 s on.
                    self.assertGreater(level(v, 0.0, 0.045) - level(s, 0.0, 0.45), -40.0)
                    self.assertLess(level(v, 0.45, 3.0), level(s, 0.45, 3.0) - 100.0)
                    continue
                # The noise starts with a burst, 6-15 dB over its level
                # after it (less a second noise's own pauses), and is back
                # down by 0.4 s.
                burst = level(v, 0.0, 0.045) - level(v, 1.0, 3.0)
                self.assertGreater(burst, 4.0)
                self.assertLess(abs(level(v, 0.4, 1.0) - level(v, 1.0, 3.0)), 1.5)

    def test_deep_start_is_far_softer_speech_after_a_sound_louder_than_it(self):
        speech, recordings = voice(), sounds()
        stopped = 0
        for seed in range(24):
            with self.subTest(seed=seed):
                x, s, kind, snr = noise.training_mixture(np.random.default_rng(seed), self.n, speech, recordings,
                                                         kind="white", draws=(("deep_start", 1.0),),
                                                         high_snr=(30.0, 30.0))
                self.assertEqual(snr, 30.0)
                self.assertGreater(abs(s[0]) + abs(s[1]), 0.0)
                soft = level(s, 0.0, 0.45)
                down = level(s, 1.7, 3.0) - soft
                self.assertGreater(down, 19.5)
                self.assertLess(down, 32.5)
                # After the sound, silence or the noise at 30 dB under the
                # speech.
                v = x - s
                after = level(v, 0.45, 3.0) - level(s, 0.0, 3.0)
                if after < -100.0:
                    stopped += 1
                else:
                    self.assertGreater(after, -34.0)
                    self.assertLess(after, -28.0)
        self.assertTrue(4 <= stopped <= 20, stopped)

    def test_deep_starts_sound_is_5_to_15_db_over_the_soft_words(self):
        # Measured with no room (its echo takes time to build) over a
        # steady noise, in the sound's first 45 ms (it lasts 50 ms or more).
        speech, recordings = voice(), sounds()
        for seed in range(24):
            with self.subTest(seed=seed):
                x, s, _, _ = noise.mixture(np.random.default_rng(seed), self.n, speech, recordings, kind="white",
                                           snr=30.0, reverb=False, deep=True)
                over = level(x - s, 0.0, 0.045) - level(s, 0.0, 0.45)
                self.assertGreater(over, 4.0)
                self.assertLess(over, 16.0)

    def test_a_bang_start_is_noise_alone_out_of_digital_silence(self):
        speech, recordings = voice(), sounds()
        for seed in range(24):
            with self.subTest(seed=seed):
                x, s, kind, snr = noise.training_mixture(np.random.default_rng(seed), self.n, speech, recordings,
                                                         draws=(("bang_start", 1.0),))
                self.assertEqual(snr, np.inf)
                self.assertFalse(np.any(s))
                begin = int(np.flatnonzero(x)[0])
                self.assertLessEqual(begin, int(0.1 * noise.RATE))
                # The bang, over a steady noise with no room and no level
                # moves, stands 6-20 dB over that noise across its span
                # (more in its first 10 ms, as it falls away).
                x, _, _, _ = noise.mixture(np.random.default_rng(seed), self.n, speech, recordings, kind="white",
                                           snr=np.inf, with_speech=False, reverb=False, banged=True)
                begin = int(np.flatnonzero(x)[0]) / noise.RATE
                over = level(x, begin, begin + 0.01) - level(x, 0.5, 3.0)
                self.assertGreater(over, 6.0)

    def test_mid_word_speech_is_loud_from_the_first_sample(self):
        # Speech clips that rise from silence over their first 0.5 s: cut
        # mid-word, the first 10 ms is within 6 dB of the speech's RMS.
        t = np.arange(5 * noise.RATE) / noise.RATE
        rising = (np.sin(2 * np.pi * 200 * t) * np.minimum(1.0, t / 0.5)).astype(np.float32)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "speech.npz")
            np.savez(path, audio=rising, offsets=np.array([0, rising.size]), names=np.array(["a"]))
            speech = noise.Clips(path)
        rng = np.random.default_rng(1)
        for _ in range(24):
            c = noise.mid_word(rng, rising.astype(np.float64))
            self.assertGreater(level(c, 0.0, 0.01) - level(rising, 0.0, 5.0), -6.5)
        # In a mixture with no room, the speech's first 10 ms is about as
        # loud as what follows (uncut, 26 dB below it).
        for seed in range(24):
            with self.subTest(seed=seed):
                _, s, _, _ = noise.mixture(np.random.default_rng(seed), self.n, speech, sounds(), kind="white",
                                           snr=30.0, reverb=False, cut=True)
                self.assertGreater(level(s, 0.0, 0.01) - level(s, 0.01, 0.2), -6.0)
        # The draw gives it clean half the time, at a high SNR otherwise.
        snrs = [noise.training_mixture(np.random.default_rng(seed), self.n, speech, sounds(), kind="white",
                                       draws=(("mid_word", 1.0),), high_snr=(30.0, 30.0))[3] for seed in range(24)]
        self.assertLessEqual(set(snrs), {np.inf, 30.0})
        self.assertTrue(6 <= snrs.count(np.inf) <= 18, snrs)

    def test_hum_start_keeps_only_the_low_harmonics_of_a_clips_first_words(self):
        b = buzz()
        self.assertGreater(above(b[:1600], 1500), 0.5)
        for seed in range(24):
            with self.subTest(seed=seed):
                h = noise.hum_start(np.random.default_rng(seed), b)
                self.assertEqual(h.shape, b.shape)
                self.assertLess(above(h[400:1600], 1500), 0.01)
                np.testing.assert_array_equal(h[int(0.35 * noise.RATE):], b[int(0.35 * noise.RATE):])
        # The draw: speech of that buzz that begins on a hum, clean half
        # the time and at a high SNR otherwise.
        speech = buzz_voice(b)
        snrs = []
        for seed in range(24):
            with self.subTest(draw=seed):
                _, s, _, snr = noise.training_mixture(np.random.default_rng(seed), self.n, speech, sounds(),
                                                      kind="white", draws=(("hum_start", 1.0),),
                                                      high_snr=(30.0, 30.0))
                snrs.append(snr)
                begin = int(np.flatnonzero(np.abs(s) > 1e-3 * np.abs(s).max())[0])  # a room's FFT leaves 1e-17s
                self.assertLess(above(s[begin + 200:begin + 1600], 1500), 0.05)
        self.assertLessEqual(set(snrs), {np.inf, 30.0})
        self.assertTrue(6 <= snrs.count(np.inf) <= 18, snrs)

    def test_hum_moment_keeps_only_the_low_harmonics_for_a_moment_anywhere_in_a_clip(self):
        b = buzz()
        begins = []
        for seed in range(24):
            with self.subTest(seed=seed):
                h = noise.hum_moment(np.random.default_rng(seed), b)
                self.assertEqual(h.shape, b.shape)
                changed = np.flatnonzero(np.abs(h - b) > 1e-9)
                begin, end = changed[0] / noise.RATE, (changed[-1] + 1) / noise.RATE
                # 0.15-0.5 s low-passed, 50-ms fades on either side.
                self.assertTrue(0.24 <= end - begin <= 0.61, (begin, end))
                middle = h[changed[0] + 800:changed[-1] - 800]
                self.assertLess(above(middle[:1600], 1500), 0.01)
                begins.append(begin)
        # Anywhere in the clip, not only at its start.
        self.assertLess(min(begins), 0.3)
        self.assertGreater(max(begins), 1.0)
        # The draw: speech of that buzz with such moments, clean half the
        # time and at a high SNR otherwise.
        speech = buzz_voice(b)
        snrs = []
        for seed in range(24):
            with self.subTest(draw=seed):
                _, s, _, snr = noise.training_mixture(np.random.default_rng(seed), self.n, speech, sounds(),
                                                      kind="white", draws=(("hum_moment", 1.0),),
                                                      high_snr=(30.0, 30.0))
                snrs.append(snr)
                # Some 100 ms of the clean speech lacks the buzz's highs.
                frames = [above(s[i:i + 1600], 1500) for i in range(0, len(s) - 1600, 160) if np.any(s[i:i + 1600])]
                self.assertLess(min(frames), 0.05)
        self.assertLessEqual(set(snrs), {np.inf, 30.0})
        self.assertTrue(6 <= snrs.count(np.inf) <= 18, snrs)

    def test_tone_voice_is_steady_tones_alone_or_under_speech(self):
        def tonal(x):
            # The share of x's power within 40 Hz of its three strongest
            # peaks, and where those lie.
            p = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
            f = np.fft.rfftfreq(len(x), 1 / noise.RATE)
            near, peaks = np.zeros(len(p), bool), []
            for _ in range(3):
                at = f[np.argmax(np.where(near, 0.0, p))]
                peaks.append(at)
                near |= np.abs(f - at) <= 40.0
            return p[near].sum() / p.sum(), peaks

        speech, recordings = voice(), sounds()
        alone = 0
        for seed in range(24):
            with self.subTest(seed=seed):
                x, s, kind, snr = noise.training_mixture(np.random.default_rng(seed), self.n, speech, recordings,
                                                         kind="white", draws=(("tone_voice", 1.0),))
                self.assertEqual(kind, "tones")
                v = x.astype(np.float64) - s
                share, peaks = tonal(v)
                # A second, quieter noise may lie under the tones.
                self.assertGreater(share, 0.6)
                self.assertTrue(350.0 <= peaks[0] <= 3050.0, peaks)
                if not np.any(s):
                    self.assertEqual(snr, np.inf)
                    alone += 1
                    continue
                self.assertTrue(10.0 <= snr <= 35.0, snr)
                self.assertAlmostEqual(20 * np.log10(noise.rms(s) / noise.rms(v)), snr, delta=0.1)
        self.assertTrue(3 <= alone <= 14, alone)

    def test_late_voice_begins_after_the_noise_has_sounded_alone(self):
        speech, recordings = voice(), sounds()
        for seed in range(24):
            with self.subTest(seed=seed):
                x, s, kind, snr = noise.training_mixture(np.random.default_rng(seed), self.n, speech, recordings,
                                                         kind="white", draws=(("late_voice", 1.0),),
                                                         high_snr=(30.0, 30.0))
                self.assertEqual((kind, snr), ("white", 30.0))
                begin = int(np.flatnonzero(np.abs(s) > 1e-3 * np.abs(s).max())[0]) / noise.RATE
                self.assertTrue(0.45 <= begin <= 1.8, begin)
                # Before it the noise sounds alone, near its level over the
                # rest of the clip (a level ride may move it).
                v = x - s
                self.assertGreater(level(v, 0.0, 0.4), level(v, 2.0, 3.0) - 15.0)

    def test_levels_scale_the_whole_mixture_and_keep_it_under_full_scale(self):
        # Far quieter than the usual draws, and so loud that the buzz's
        # peaks would pass full scale.
        speech, recordings = voice(), sounds()
        for levels, seed in [(lv, s) for lv in ((-60.0, -50.0), (-12.0, -3.0)) for s in range(8)]:
            with self.subTest(levels=levels, seed=seed):
                px, ps, _, _ = noise.training_mixture(np.random.default_rng(seed), self.n, speech, recordings,
                                                      kind="white")
                x, s, _, _ = noise.training_mixture(np.random.default_rng(seed), self.n, speech, recordings,
                                                    kind="white", levels=levels)
                # The same mixture: speech and noise scaled alike.
                gain = float(np.dot(x, px) / np.dot(px, px))
                np.testing.assert_allclose(x, gain * px, rtol=1e-5, atol=1e-9)
                np.testing.assert_allclose(s, gain * ps, rtol=1e-5, atol=1e-9)
                peak, db = float(np.max(np.abs(x))), 20 * np.log10(noise.rms(x.astype(np.float64)))
                self.assertLessEqual(peak, 0.99 + 1e-6)
                self.assertLessEqual(db, levels[1] + 1e-3)
                if peak < 0.99 - 1e-6:
                    self.assertGreaterEqual(db, levels[0] - 1e-3)

    def test_bangs_come_alone_a_third_of_the_time_and_under_speech_otherwise(self):
        speech = voice()
        alone = 0
        for seed in range(60):
            x, s, kind, snr = noise.training_mixture(np.random.default_rng(seed), self.n, speech, sounds(),
                                                     draws=(("decays", 1.0),))
            self.assertEqual(kind, "decays")
            v = x - s
            if np.any(s):
                self.assertTrue(noise.SNR_RANGE[0] <= snr <= noise.SNR_RANGE[1])
                continue
            alone += 1
            self.assertEqual(snr, np.inf)
            # A bang stands far above the room it falls back to.
            frames = np.sqrt(np.mean(v[:self.n // 400 * 400].reshape(-1, 400).astype(np.float64) ** 2, axis=1))
            self.assertGreater(20 * np.log10(frames.max() / np.percentile(frames, 5)), 20.0)
        self.assertTrue(10 <= alone <= 30, alone)

    def test_bangs_fall_away(self):
        # A clip's loudest bang is, in the median clip, at least 6 dB down
        # 0.3 s after its peak (the slowest falls 1/e a second, 2.6 dB in
        # 0.3 s, so the level measured must show the bursts' own decay, not
        # just their end).
        rng = np.random.default_rng(3)
        falls = []
        for _ in range(40):
            v = noise.decays(rng, self.n)
            frames = np.sqrt(np.mean(v[:self.n // 160 * 160].reshape(-1, 160) ** 2, axis=1))
            peak = int(np.argmax(frames))
            if peak + 30 < len(frames):
                falls.append(20 * np.log10(frames[peak] / frames[peak + 30]))
        self.assertGreater(np.median(falls), 6.0)


if __name__ == "__main__":
    unittest.main()
