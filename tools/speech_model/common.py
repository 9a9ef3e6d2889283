"""The scorer's fixed sizes, the languages and voices of the synthetic speech, and the log."""
import os
import sys


RATE = 48000
WIN = 15600
HOP = 7800
FRAME = 400
STRIDE = 160
BINS = 201
MELS = 64
EPS = 1e-4
CLASSES = 521
TRAIN_LANGS = ["en-us", "en-gb", "de", "fr-fr", "es", "it", "nl", "pl", "ru", "fi", "sv", "cs", "hu", "tr", "el",
               "hi", "cmn", "ja", "ar", "id", "ro", "uk", "vi", "sw"]
HELD_LANG = "pt"
VARIANTS = ["", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7", "+f1", "+f2", "+f3", "+f4", "+f5", "+klatt",
            "+croak", "+whisper"]
FLITE_VOICES = ["kal", "awb", "rms", "slt"]

WORDS = ("the of and to in is you that it he was for on are as with his they at be this have from or one had by "
         "word but not what all were we when your can said there use an each which she do how their if will up "
         "other about out many then them these so some her would make like him into time has look two more write "
         "go see number no way could people my than first water been call who oil its now find long down day did "
         "get come made may part over new sound take only little work know place year live me back give most very "
         "after thing our just name good sentence man think say great where help through much before line right "
         "too mean old any same tell boy follow came want show also around form three small set put end does "
         "another well large must big even such because turn here why ask went men read need land different home "
         "us move try kind hand picture again change off play spell air away animal house point page letter "
         "mother answer found study still learn should america world meeting budget tomorrow project").split()
SYLL_C = list("ptkbdgmnlrsfvzhjw") + ["sh", "ch", "th", "tr", "st", "pl", "kr", ""]
SYLL_V = ["a", "e", "i", "o", "u", "ai", "ou", "ei", "ia", "ue", "y"]


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def reference_blas():
    """The path of the reference BLAS when numpy runs on it (a fit then takes hours), else None."""
    try:
        with open("/proc/self/maps") as fh:
            libs = {line.split()[-1] for line in fh if "blas" in line}
    except OSError:
        return None
    if any("openblas" in lib for lib in libs):
        return None
    return next((lib for lib in sorted(libs) if os.path.basename(lib).startswith("libblas.so")), None)
