#!/usr/bin/env python3
"""Mutation testing of the module (`make mutants`): the command; the package
scripts/mutation/ does the work and describes it."""

import sys

from mutation import main

if __name__ == "__main__":
    sys.exit(main())
