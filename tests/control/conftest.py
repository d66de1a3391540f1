import os

import pytest

pytest_plugins = ["pytester", "board_scenarios.plugin"]

PYTHON_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "python")


@pytest.fixture(autouse=True)
def plugin_on_path(monkeypatch):
    """Inner pytest runs (pytester) find the plugin as the suite does."""
    monkeypatch.setenv("PYTHONPATH", os.path.abspath(PYTHON_DIR))
