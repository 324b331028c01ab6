"""Command line: Go flag semantics, -version and -help."""
from conftest import base_env, run_binary

USAGE_HEAD = "Usage of "


def test_version_touches_nothing(tmp_path):
    missing = tmp_path / "does-not-exist"
    result = run_binary(["-version", "-data", str(missing)])
    assert result.returncode == 0
    assert result.stdout == "Uploader 0.11.0 (Build 81)\n"
    assert not missing.exists()


def test_version_with_broken_config(tmp_path):
    (tmp_path / "config.json").write_text("{broken")
    result = run_binary(["--version", "-config", str(tmp_path / "config.json")])
    assert result.returncode == 0 and result.stdout.startswith("Uploader 0.11.0")


def test_help_exits_zero_with_usage():
    for flag in ("-h", "-help", "--help"):
        result = run_binary([flag])
        assert result.returncode == 0
        assert result.stderr.startswith(USAGE_HEAD)
        lines = result.stderr.splitlines()
        assert lines[1:3] == ["  -config string", "    \tPfad zur config.json (Default: im Datenverzeichnis)"]
        assert "  -debug" in lines and "  -version" in lines and "  -migrate-to string" in lines


def test_malformed_options_exit_two():
    cases = [
        (["-x"], "flag provided but not defined: -x"),
        (["-config"], "flag needs an argument: -config"),
        (["-debug=x"], 'invalid boolean value "x" for -debug: parse error'),
        (["---debug"], "bad flag syntax: ---debug"),
    ]
    for args, message in cases:
        result = run_binary(args)
        assert result.returncode == 2, args
        assert result.stderr.splitlines()[0] == message
        assert result.stderr.splitlines()[1].startswith(USAGE_HEAD)


def test_parsing_stops_at_first_non_option(tmp_path):
    # After "--" or a positional argument, "-x" is not an option any more; start-up then fails later.
    for args in (["-data", str(tmp_path), "--", "-x"], ["-data", str(tmp_path), "positional", "-x"]):
        result = run_binary(args, env=base_env(UPLOADER_PORT="abc"))
        assert result.returncode == 1, result.stderr
        assert result.stderr.rstrip().endswith('ungültiger UPLOADER_PORT: "abc"')
