# The package is described in pyproject.toml. This file only keeps what
# setuptools makes while pip builds the package from the checkout (its build
# and egg-info folders) out of the source folders: in the build folder.
import os

import setuptools

build = os.path.join("build", "python-package")
os.makedirs(build, exist_ok=True)
setuptools.setup(options={"build": {"build_base": build}, "egg_info": {"egg_base": build}})
