"""Checks of the package-held-out evaluation set's fold tables.

    /usr/bin/python3 -m unittest discover -s tools/train -p 'test_*.py'
"""
import copy
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eval_set_package as e  # noqa: E402
import split  # noqa: E402


class VoiceNames(unittest.TestCase):
    def test_voice_of_each_path(self):
        cases = (
            (e.klettres_voice, "usr/share/klettres/en_GB/alpha/A.ogg", "klettres-en_GB"),
            (e.klettres_voice, "usr/share/klettres/fr/syllab/ba.ogg", "klettres-fr"),
            (e.klettres_voice, "usr/share/klettres/pics/kids/x.ogg", None),
            (e.fillets_voice, "usr/share/games/fillets-ng/sound/elk/en/deu-l-tovarisci.ogg", "fillets-elk-l"),
            (e.fillets_voice, "usr/share/games/fillets-ng/sound/cabin1/en/k1-chob-1.ogg", "fillets-cabin1-chob"),
            (e.fillets_voice, "usr/share/games/fillets-ng/sound/barrel/en/bar-x-suck0.ogg", None),
            (e.fillets_voice, "usr/share/games/fillets-ng/sound/linux/en/key12.ogg", None),
            (e.fillets_voice, "usr/share/games/fillets-ng/sound/keys/en/unlocking-0.ogg", None),
            (e.ktuberling_voice, "usr/share/ktuberling/sounds/de/auge.ogg", "ktuberling-de"),
            (e.ktuberling_voice, "usr/share/ktuberling/sounds/de/readme.txt", None),
            (e.kajongg_voice, "usr/share/kajongg/voices/de/female1/s1.ogg", "kajongg-de-female1"),
        )
        for voice_of, inner, want in cases:
            with self.subTest(inner=inner):
                self.assertEqual(voice_of(inner), want)


class FoldTables(unittest.TestCase):
    def test_each_fold_reads_only_its_own_packages(self):
        fold_of = {"a": "val", "b": "val2"}
        for name, fold in e.FOLDS.items():
            for package in e.fold_packages(fold):
                self.assertEqual(split.validation_fold(package), fold_of[name], package)
                self.assertFalse(split.may_train_on(package), package)

    def test_a_table_reading_another_folds_or_a_reserved_package_is_refused(self):
        for package in ("klettres-data", "hedgewars-data", "ktuberling-data"):
            fold = copy.deepcopy(e.FOLDS["b" if package == "ktuberling-data" else "a"])
            fold["effects"] = fold["effects"] + ((package, "*.wav"),)
            fold["noise_packages"] = fold["noise_packages"] + (package,)
            with self.subTest(package=package), self.assertRaises(ValueError):
                e.fold_packages(fold)


if __name__ == "__main__":
    unittest.main()
