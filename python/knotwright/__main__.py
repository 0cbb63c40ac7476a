"""`python -m knotwright`: the same command line as the `knotwright` console script."""

from knotwright.cli import main

main()
