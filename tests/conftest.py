import os
import sys

# Test helpers shared by the whole suite live next to this file.
sys.path.insert(0, os.path.dirname(__file__))
