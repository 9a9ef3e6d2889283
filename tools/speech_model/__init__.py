"""The speech-scan model's fitting, in the modules tools/fit_speech_model.py runs (its docstring says
what it does and how): common (sizes and the log), synthesis (the sound made here), augmenting (what
a clip goes through), sources (recorded sound from Debian packages), features (the scorer's, as the
C++ computes them), sets (the windows), fit (the network), mining (hard music and where the score
crosses 20), onnx_file (the model file written and read back), goals (the held-out figures), goldens
(the answers the C++ tests compare with), cli (the command line)."""
import os

# Before numpy is loaded: the worker processes share the cores, each on one thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
