"""The pytest plugin's own behaviour: shards that add up to the suite, the board time in the
JUnit report (read back by junitparser), and side-by-side runs under pytest-xdist."""

import subprocess
import sys
from xml.etree import ElementTree

import pytest
from junitparser import JUnitXml

SUITE = '''
import pytest

@pytest.mark.parametrize("n", range(7))
def test_scenario(board, n):
    board.run(ms=n + 1)
    board.quit()
'''


def test_shards_cover_the_suite_once_and_merge_into_one_report(pytester, request, tmp_path):
    pytester.makepyfile(test_suite=SUITE)
    exe = request.config.getoption("--board-exe")
    reports = []
    for i in (1, 2, 3):
        xml = tmp_path / f"shard{i}.xml"
        result = pytester.runpytest_subprocess("-p", "board_scenarios.plugin", "--board-exe", exe,
                                               f"--shard={i}/3", f"--junitxml={xml}")
        result.assert_outcomes(passed=[3, 2, 2][i - 1])
        reports.append(xml)
    merged = tmp_path / "merged.xml"
    subprocess.run(["timeout", "60", sys.executable, "-m", "junitparser", "merge",
                    *map(str, reports), str(merged)], check=True)
    subprocess.run(["timeout", "60", sys.executable, "-m", "junitparser", "verify", str(merged)],
                   check=True)
    cases = [case for suite in JUnitXml.fromfile(str(merged)) for case in suite]
    assert sorted(c.name for c in cases) == sorted(f"test_scenario[{n}]" for n in range(7))
    # Each test's board time: where its board stood last, the run's end (quit) included.
    times = {c.get("name"): int({p.get("name"): p.get("value")
                                 for p in c.iter("property")}["board_time_ns"])
             for c in ElementTree.parse(merged).iter("testcase")}
    for n in range(7):
        assert (n + 1) * 1_000_000 <= times[f"test_scenario[{n}]"] < (n + 1) * 1_000_000 + 1000


@pytest.mark.parametrize("text", ["0/3", "4/3", "1/0", "a/b", "1"])
def test_a_malformed_shard_is_a_usage_error(pytester, text):
    pytester.makepyfile(test_suite=SUITE)
    result = pytester.runpytest_subprocess("-p", "board_scenarios.plugin", f"--shard={text}")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*--shard*"])


def test_xdist_runs_the_scenarios_side_by_side(pytester, request):
    pytester.makepyfile(test_suite=SUITE)
    exe = request.config.getoption("--board-exe")
    result = pytester.runpytest_subprocess("-p", "board_scenarios.plugin", "--board-exe", exe,
                                           "-n", "4")
    result.assert_outcomes(passed=7)
