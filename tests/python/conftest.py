"""What the Python tests share: they run from the repository's top folder (the
paths of the fixtures, bin/ and the build folder are taken from there), as ctest
starts them."""
import os

import pytest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))


@pytest.fixture(autouse=True, scope="session")
def _from_top():
    before = os.getcwd()
    os.chdir(TOP)
    yield
    os.chdir(before)
