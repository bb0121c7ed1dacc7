"""python -m kel: the kel-secrets command line."""

import sys

from kel.cli import main

sys.exit(main())
