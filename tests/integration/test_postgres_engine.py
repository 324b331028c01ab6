"""The PostgreSQL engine's unit tests, run against a real server (they skip themselves without one)."""
import os
import subprocess

from conftest import ROOT

UNIT_TESTS = ROOT / "build" / "unit_tests"
FILTER = "Postgres*:Copy.*:Engines/DatabaseTransaction.*"


def test_engine_unit_tests_pass_against_a_real_server(postgres_server):
    binary = os.environ.get("UPLOADER_UNIT_TESTS", str(UNIT_TESTS))
    env = dict(os.environ, UPLOADER_TEST_POSTGRES_URL=postgres_server.url())
    run = subprocess.run([binary, f"--gtest_filter={FILTER}", "--gtest_brief=1"], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "SKIPPED" not in run.stdout, run.stdout

