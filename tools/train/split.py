"""Which audio files train and which evaluate.

The split is fixed before anything else looks at the audio, so no evaluation
file, voice or language ever reaches training.
- Speech: the tuxpaint descriptions in Danish and Dutch and every voice of
  ktuberling-data are held out; everything else trains.
- Noise: a file is held out when the first byte of the SHA-1 of its path
  inside its package is below 0x33 (about one in five), whatever its kind.
These functions define the voice-held-out split (make_eval_set.py --split
voice). The package-held-out split below holds out whole packages instead:
VALIDATION_SPEECH_PACKAGES and VALIDATION_NOISE_PACKAGES make up the
validation set (make_eval_set.py --split package) and training reads no file
of them, nor of the second fold (VALIDATION_B_*); RESERVED_PACKAGES are read by neither (check_training_packages
refuses both kinds).
"""
import hashlib
import re

HELD_OUT_TUXPAINT_LANGUAGES = ("da", "nl")
HELD_OUT_SPEECH_PACKAGES = ("ktuberling-data",)


def tuxpaint_language(path):
    """Language code of a tuxpaint description file, or None."""
    m = re.search(r"_desc_?([A-Za-z]{2,3})(?:_[A-Za-z]{2})?\.(?:ogg|wav)$", path)
    return m.group(1).lower() if m else None


def speech_is_held_out(package, path):
    if package in HELD_OUT_SPEECH_PACKAGES:
        return True
    if package == "tuxpaint-stamps-default":
        return tuxpaint_language(path) in HELD_OUT_TUXPAINT_LANGUAGES
    return False


def noise_is_held_out(package, path):
    """`path` is the file's path inside its package, starting with usr/."""
    return hashlib.sha1(path.encode("utf-8")).digest()[0] < 0x33


# ------------------------------------------------------- package-held-out split
#
# Validation by whole package: training never reads a file of these packages,
# so the validation voices, recording chains and noises are ones the trained
# suppressors never met. The evaluation set (make_eval_set.py --split package)
# reads only these.

# Full-band talkers: ktuberling-data (usr/share/ktuberling/sounds/<voice>/...)
# and kajongg (usr/share/kajongg/voices/<voice>/...). make_eval_set.py splits
# their voices into talkers and babble voices.
VALIDATION_SPEECH_PACKAGES = ("ktuberling-data", "kajongg")

# Noise, by kind: singularity-music is music; lincity-ng-data's sounds are city
# ambience; scorched3d-data and colobot-common-sounds give effects and
# ambience, and their music folders count as music.
VALIDATION_NOISE_PACKAGES = ("singularity-music", "lincity-ng-data", "scorched3d-data",
                             "colobot-common-sounds")

# A second fold of whole packages, of other recording chains and other
# music: a set chosen on one fold alone was seen to fit it. Speech:
# klettres-data (letters and syllables of many languages and voices),
# fillets-ng-data (English dialogue) and two telephone prompt sets (GSM at
# 8 kHz). Music: trackers (heroes-sound-tracks, fb-music-high,
# tecnoballz-data), orchestral and rock (asc-music) and electronic
# (gunroar-data, titanion-data, torus-trooper-data); effects of
# garden-of-coloured-lights-data, solarwolf and those packages.
VALIDATION_B_SPEECH_PACKAGES = ("klettres-data", "fillets-ng-data", "asterisk-prompt-es-co",
                                "asterisk-prompt-fr-armelle")
VALIDATION_B_NOISE_PACKAGES = ("heroes-sound-tracks", "fb-music-high", "tecnoballz-data", "asc-music",
                               "gunroar-data", "titanion-data", "torus-trooper-data",
                               "garden-of-coloured-lights-data", "solarwolf")

VALIDATION_PACKAGES = VALIDATION_SPEECH_PACKAGES + VALIDATION_NOISE_PACKAGES
VALIDATION_B_PACKAGES = VALIDATION_B_SPEECH_PACKAGES + VALIDATION_B_NOISE_PACKAGES

# Packages kept back for a later, final test: neither training nor the
# validation set reads them. A name ending in "-*" stands for every package
# that starts with the part before the "*".
RESERVED_PACKAGES = ("hedgewars-data", "alsa-utils", "fillets-ng-data-nl", "asterisk-core-sounds-it-*",
                     "asterisk-prompt-it-*", "asterisk-moh-*", "wesnoth-*", "openarena-data")


def is_reserved(package):
    """True for a package of RESERVED_PACKAGES (patterns included)."""
    for name in RESERVED_PACKAGES:
        if name.endswith("*") and package.startswith(name[:-1]):
            return True
        if package == name:
            return True
    return False


def validation_fold(package):
    """"val" or "val2" for a package of the first or second validation fold, else None."""
    if package in VALIDATION_PACKAGES:
        return "val"
    if package in VALIDATION_B_PACKAGES:
        return "val2"
    return None


def is_validation_package(package):
    return validation_fold(package) is not None


def may_train_on(package):
    """Whether training may read any file of package: neither validation nor reserved."""
    return not is_validation_package(package) and not is_reserved(package)


def check_training_packages(packages):
    """Raises ValueError naming every package that training must not read."""
    bad = sorted(p for p in packages if not may_train_on(p))
    if bad:
        raise ValueError("training must not read validation or reserved packages: " + ", ".join(bad))
