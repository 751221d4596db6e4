import os

import pytest


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Run the test inside a fresh temporary working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
