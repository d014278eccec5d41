"""Block-structured magnitude pruning for PyTorch and TensorFlow models.

Importing the package imports neither framework: each module imports the one it works on.
"""
from importlib.metadata import version as _version

__version__ = _version("quenfold")
