"""Scenario tests for the simulated board: a client of its control socket and a pytest plugin.

Every wait is in board time, so a scenario gives the same result on a loaded machine."""

from .client import Board, BoardError, Match, ScenarioError, start_board

__all__ = ["Board", "BoardError", "Match", "ScenarioError", "start_board"]
