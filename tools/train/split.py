"""Which audio files train and which evaluate.

The split is fixed before anything else looks at the audio, so no evaluation
file, voice or language ever reaches training.
- Speech: the tuxpaint descriptions in Danish and Dutch and every voice of
  ktuberling-data are held out; everything else trains.
- Noise: a file is held out when the first byte of the SHA-1 of its path
  inside its package is below 0x33 (about one in five), whatever its kind.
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


# Whole packages that training never reads: the validation on which
# checkpoints are chosen and the evaluation tool reports first. Voices and
# noise files of a package share recordings, rooms and processing, so only a
# package never heard tells how a network does on sounds it never met.
VALIDATION_SPEECH_PACKAGES = ("ktuberling-data", "kajongg")
VALIDATION_NOISE_PACKAGES = ("singularity-music", "lincity-ng-data", "scorched3d-data",
                             "colobot-common-sounds")

# Packages kept for an outside check of the models: neither training nor
# validation may read them.
RESERVED_PACKAGES = ("hedgewars-data", "alsa-utils", "fillets-ng-data-nl", "openarena-data")
RESERVED_PREFIXES = ("asterisk-core-sounds-it-", "asterisk-prompt-it-", "asterisk-moh-", "wesnoth-")


def is_reserved(package):
    return package in RESERVED_PACKAGES or package.startswith(RESERVED_PREFIXES)


def is_validation(package):
    return package in VALIDATION_SPEECH_PACKAGES or package in VALIDATION_NOISE_PACKAGES
