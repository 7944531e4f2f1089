"""The slim CI report: alert block and run line, the summary table with its status marks, the
details sections, the ladder that keeps the large pieces within GitHub's limit, and the success
that the run results say."""

import copy

import pytest

from kestrovan.cli.ci.checks.slim_ci import (
    ALL_EMOJIS,
    ERROR_EMOJI,
    FULL_TRUNCATE_MSG,
    MAX_GITHUB_COMMENT_LENGTH,
    NO_RUN_RESULTS_REPORT,
    NOTHING_TO_BUILD_MSG,
    PARTIAL_TRUNCATE_MSG,
    SUCCESS_EMOJI,
    TRUNCATE_NOTIFICATION_HELPER,
    WARNING_EMOJI,
    get_slim_ci_success,
    get_slim_ci_summary,
    get_slim_ci_summary_table,
    slim_ci_details_helper,
)
from tests.cli.ci.slim_ci_projects import LoadedTransition
from tests.cli.ci.slim_ci_projects import LoadedTransition as Transition


def record(unique_id, status="success", seconds=0.5, message="OK", failures=None):
    return {
        "status": status,
        "timing": [{"name": "execute"}],
        "thread_id": "Thread-1 (worker)",
        "execution_time": seconds,
        "adapter_response": {"_message": "OK"},
        "message": message,
        "failures": failures,
        "unique_id": unique_id,
    }


def document(results, elapsed=3.2):
    return {
        "metadata": {"dbt_version": "1.8.10", "invocation_id": "0f1e"},
        "results": results,
        "elapsed_time": elapsed,
        "args": {"which": "build", "select": ["state:modified+"], "defer": True},
    }


def report_of(results, **kwargs):
    return get_slim_ci_summary(Transition(document(results, **kwargs)))


HEADER = (
    '<table class="dataframe"><thead><tr style="text-align: right;"><th></th><th>status</th>'
    "<th>type</th><th>name</th><th>seconds</th><th>message</th><th>failures</th></tr>"
    "</thead><tbody>"
)


def test_pinned_report_of_a_successful_build():
    results = [
        record("model.shop.orders", seconds=1.234),
        record(
            "test.shop.not_null_orders_id.5f",
            status="pass",
            seconds=0.0512,
            message=None,
            failures=0,
        ),
    ]
    assert report_of(results) == (
        "> [!Note]\n"
        "> - Run succeeded in 3.0 seconds\n\n"
        " ### Summary\n"
        + HEADER
        + "<tr><td>&#9989;</td><td>success</td><td>model</td><td>orders</td><td>1.200</td>"
        "<td>OK</td><td></td></tr>"
        "<tr><td>&#9989;</td><td>pass</td><td>test</td><td>not_null_orders_id</td><td>0.051</td>"
        "<td>None</td><td>0.0</td></tr></tbody></table>"
        "\n\n ### Details\n"
        "<details><summary>Metadata</summary>\n"
        '<table class="dataframe"><thead><tr style="text-align: right;"><th></th><th>value</th>'
        "</tr></thead><tbody><tr><th>dbt_version</th><td>1.8.10</td></tr><tr><th>invocation_id"
        "</th><td>0f1e</td></tr></tbody></table></details>\n"
        "<details><summary>Arguments</summary>\n"
        '<table class="dataframe"><thead><tr style="text-align: right;"><th></th><th>value</th>'
        "</tr></thead><tbody><tr><th>which</th><td>build</td></tr><tr><th>select</th>"
        "<td>[state:modified+]</td></tr><tr><th>defer</th><td>True</td></tr></tbody></table>"
        "</details>\n"
        "<details><summary>Run results</summary>\n"
        '<table class="dataframe"><thead><tr style="text-align: right;"><th>status</th>'
        "<th>timing</th><th>thread_id</th><th>execution_time</th><th>adapter_response</th>"
        "<th>message</th><th>failures</th><th>unique_id</th></tr></thead><tbody>"
        "<tr><td>success</td><td>[{'name': 'execute'}]</td><td>Thread-1 (worker)</td>"
        "<td>1.2340</td><td>{'_message': 'OK'}</td><td>OK</td><td></td>"
        "<td>model.shop.orders</td></tr>"
        "<tr><td>pass</td><td>[{'name': 'execute'}]</td><td>Thread-1 (worker)</td>"
        "<td>0.0512</td><td>{'_message': 'OK'}</td><td>None</td><td>0.0</td>"
        "<td>test.shop.not_null_orders_id.5f</td></tr></tbody></table></details>\n"
    )


def test_pinned_table_of_failures_warnings_and_line_feeds():
    results = [
        record(
            "model.shop.orders",
            status="error",
            seconds=0.0,
            message="Runtime Error\n  division by zero",
        ),
        record(
            "test.shop.unique_orders_id.9a",
            status="fail",
            seconds=15.7,
            message="Got 2 results",
            failures=2,
        ),
        record("model.shop.customers", status="skipped", seconds=0.00456, message=None),
    ]
    assert get_slim_ci_summary_table(Transition(document(results))) == (
        HEADER + "<tr><td>&#10060;</td><td>error</td><td>model</td><td>orders</td><td>0.0000</td>"
        "<td>Runtime Error<br>  division by zero</td><td></td></tr>"
        "<tr><td>&#10060;</td><td>fail</td><td>test</td><td>unique_orders_id</td><td>16.0000</td>"
        "<td>Got 2 results</td><td>2.0</td></tr>"
        "<tr><td>&#128312;</td><td>skipped</td><td>model</td><td>customers</td><td>0.0046</td>"
        "<td>None</td><td></td></tr></tbody></table>"
    )


@pytest.mark.parametrize(
    "elapsed,written",
    [
        (0, "0"),
        (0.0, "0"),
        (15.7, "16.0"),
        (10.0, "10.0"),
        (9.96, "10.0"),
        (0.52, "0.5"),
        (3.2, "3.0"),
        (123.4, "123.0"),
        (0.0345, "0.03"),
        (0.0000123, "1e-05"),
    ],
)
def test_run_time_one_significant_digit(elapsed, written):
    report = report_of([record("model.p.a")], elapsed=elapsed)
    assert report.startswith(f"> [!Note]\n> - Run succeeded in {written} seconds\n\n ### Summary\n")


@pytest.mark.parametrize("status", ["warn", "Success", "runtime error", None])
def test_any_other_status_is_a_warning_and_fails_the_run(status):
    results = [record("model.p.a"), record("model.p.b", status=status)]
    report = report_of(results)
    assert report.startswith("> [!Warning]\n> - Run failed in 3.0 seconds\n\n")
    table = get_slim_ci_summary_table(Transition(document(results)))
    assert table.count(f"<td>{WARNING_EMOJI}</td>") == 1
    assert table.count(f"<td>{SUCCESS_EMOJI}</td>") == 1


def test_a_record_without_status_gets_a_warning_mark_in_the_table_alone():
    results = [record("model.p.a")]
    del results[0]["status"]
    results.append(record("model.p.b"))
    assert f"<td>{WARNING_EMOJI}</td><td></td>" in get_slim_ci_summary_table(
        Transition(document(results))
    )
    with pytest.raises(KeyError):
        report_of(results)


@pytest.mark.parametrize(
    "include,names",
    [
        (ALL_EMOJIS, ["a", "b", "c"]),
        ([WARNING_EMOJI, ERROR_EMOJI], ["b", "c"]),
        ([ERROR_EMOJI], ["c"]),
        ([], []),
    ],
)
def test_include_keeps_rows_by_mark_in_order(include, names):
    results = [
        record("model.p.a"),
        record("model.p.b", status="skipped"),
        record("model.p.c", status="error"),
    ]
    table = get_slim_ci_summary_table(Transition(document(results)), include)
    assert [name for name in "abc" if f"<td>{name}</td>" in table] == names
    assert table.startswith(HEADER)


def test_missing_message_and_failures_show_an_empty_cell():
    # The missing-value text is one space, which pandas' HTML writer strips like every cell text.
    results = [record("model.p.a")]
    del results[0]["message"], results[0]["failures"]
    results.append(record("model.p.b"))
    table = get_slim_ci_summary_table(Transition(document(results)))
    assert "<td>a</td><td>0.5</td><td></td><td></td></tr>" in table


@pytest.mark.parametrize(
    "change,error",
    [
        (lambda r: r.pop("timing"), KeyError),
        (lambda r: r.update(unique_id="model.only"), IndexError),
        (lambda r: r.update(execution_time="slow"), TypeError),
    ],
)
def test_malformed_records_fail(change, error):
    results = [record("model.p.a")]
    change(results[0])
    with pytest.raises(error):
        get_slim_ci_summary_table(Transition(document(results)))


def test_an_empty_results_list_is_nothing_to_build_with_success():
    report = report_of([], elapsed=0.0)
    assert report.startswith(
        "> [!Note]\n> - Run succeeded in 0 seconds\n\n ### Summary\n"
        + NOTHING_TO_BUILD_MSG
        + "\n\n ### Details\n<details><summary>Metadata</summary>\n"
    )
    assert report.endswith(
        "<details><summary>Run results</summary>\n"
        '<table class="dataframe"><thead><tr style="text-align: right;">'
        "</tr></thead><tbody></tbody></table></details>\n"
    )
    table = get_slim_ci_summary_table(Transition(document([])))
    assert table == HEADER + "</tbody></table>"


def test_no_run_results_of_this_build_is_a_failure_report():
    assert get_slim_ci_summary(Transition(None)) == NO_RUN_RESULTS_REPORT
    assert NO_RUN_RESULTS_REPORT.startswith("> [!Warning]\n")
    with pytest.raises(ValueError, match="no run results"):
        get_slim_ci_summary_table(Transition(None))


def padded_to(length, rows, pad_index=0, char="x"):
    """Rows whose summary table is exactly `length` characters, by the message of one row."""
    rows = copy.deepcopy(rows)
    rows[pad_index]["message"] = ""
    base = len(get_slim_ci_summary_table(Transition(document(rows))))
    rows[pad_index]["message"] = char * (length - base)
    assert len(get_slim_ci_summary_table(Transition(document(rows)))) == length
    return rows


def summary_part(report):
    return report.split(" ### Summary\n", 1)[1]


@pytest.mark.parametrize("char", ["x", "é", "\u20ac", "\U0001f600"])
def test_a_table_of_exactly_the_limit_is_taken_unchanged(char):
    rows = padded_to(MAX_GITHUB_COMMENT_LENGTH, [record("model.p.a")], char=char)
    table = get_slim_ci_summary_table(Transition(document(rows)))
    report = get_slim_ci_summary(Transition(document(rows)), append_details=False)
    # For a comment characters are counted, not bytes: a multi-byte message fits the same.
    assert summary_part(report) == table
    # For a check run's output bytes are counted: the same table in a wider script is too long.
    in_bytes = get_slim_ci_summary(Transition(document(rows)), append_details=False, in_bytes=True)
    assert summary_part(in_bytes) == (
        table
        if char == "x"
        else HEADER + "</tbody></table>\n" + TRUNCATE_NOTIFICATION_HELPER + PARTIAL_TRUNCATE_MSG
    )


def test_counted_in_bytes_a_section_in_a_wider_script_is_left_out():
    run_results = document([record("model.p.a")])
    run_results["metadata"]["region"] = "\u0416" * 40000  # 40,000 characters, 80,000 bytes
    transition = Transition(run_results)
    assert "\u0416" * 40000 in get_slim_ci_summary(transition)
    in_bytes = get_slim_ci_summary(transition, in_bytes=True)
    assert (
        "<details><summary>Metadata</summary>\n" + FULL_TRUNCATE_MSG + "</details>\n"
        "<details><summary>Arguments</summary>\n<table"
    ) in in_bytes
    assert len(in_bytes.encode()) < 65535


def test_one_character_more_tries_the_second_rung():
    rows = padded_to(MAX_GITHUB_COMMENT_LENGTH + 1, [record("model.p.a")])
    report = get_slim_ci_summary(Transition(document(rows)), append_details=False)
    # No row lacks a success mark: a header-only table with the partial notice.
    assert summary_part(report) == (
        HEADER + "</tbody></table>\n" + TRUNCATE_NOTIFICATION_HELPER + PARTIAL_TRUNCATE_MSG
    )


def test_second_rung_keeps_the_rows_without_a_success_mark():
    rows = [
        record("model.p.ok", message="y" * 70000),
        record("model.p.odd", status="skipped"),
        record("model.p.bad", status="error"),
    ]
    report = get_slim_ci_summary(Transition(document(rows)))
    table = get_slim_ci_summary_table(Transition(document(rows)), [WARNING_EMOJI, ERROR_EMOJI])
    assert summary_part(report).startswith(
        table + "\n> [!IMPORTANT]\n > Some portions not included due to GitHub's character limit."
        "\n\n ### Details\n"
    )
    assert "<td>ok</td>" not in table and "<td>odd</td>" in table and "<td>bad</td>" in table


def test_second_rung_at_the_limit_with_its_notice():
    notice = len("\n" + TRUNCATE_NOTIFICATION_HELPER + PARTIAL_TRUNCATE_MSG)
    rows = [record("model.p.ok", message="y" * 70000), record("model.p.odd", status="warn")]
    for extra, fits in [(0, True), (1, False)]:
        shaped = padded_to(MAX_GITHUB_COMMENT_LENGTH - notice + extra, [rows[1]])
        both = [rows[0], shaped[0]]
        part = summary_part(get_slim_ci_summary(Transition(document(both)), append_details=False))
        assert part.endswith(PARTIAL_TRUNCATE_MSG)
        assert ("<td>odd</td>" in part) is fits


def test_third_rung_keeps_the_error_rows():
    rows = [
        record("model.p.odd", status="warn", message="y" * 70000),
        record("model.p.bad", status="fail"),
    ]
    part = summary_part(get_slim_ci_summary(Transition(document(rows)), append_details=False))
    assert part == (
        get_slim_ci_summary_table(Transition(document(rows)), [ERROR_EMOJI])
        + "\n"
        + TRUNCATE_NOTIFICATION_HELPER
        + PARTIAL_TRUNCATE_MSG
    )


def test_no_rung_fits_leaves_only_the_notice():
    rows = [record("model.p.bad", status="error", message="z" * 70000)]
    report = get_slim_ci_summary(Transition(document(rows)))
    assert summary_part(report).startswith(
        "> [!IMPORTANT]\n > Not included due to GitHub's character limit.\n\n\n ### Details\n"
    )


def test_details_after_a_table_close_to_the_limit_are_left_out():
    rows = padded_to(MAX_GITHUB_COMMENT_LENGTH - 10, [record("model.p.a")])
    report = get_slim_ci_summary(Transition(document(rows)))
    details = report.split("\n\n ### Details\n", 1)[1]
    assert details == (
        "<details><summary>Metadata</summary>\n"
        + FULL_TRUNCATE_MSG
        + "</details>\n<details><summary>Arguments</summary>\n"
        + FULL_TRUNCATE_MSG
        + "</details>\n<details><summary>Run results</summary>\n"
        + FULL_TRUNCATE_MSG
        + "</details>\n"
    )


def test_a_later_shorter_section_is_still_shown():
    run_results = document([record("model.p.a")])
    run_results["metadata"]["env"] = "e" * 70000
    report = get_slim_ci_summary(Transition(run_results))
    assert (
        "<details><summary>Metadata</summary>\n" + FULL_TRUNCATE_MSG + "</details>\n"
        "<details><summary>Arguments</summary>\n<table"
    ) in report
    assert "<td>model.p.a</td></tr></tbody></table></details>\n" in report


def test_without_details_the_report_ends_with_the_table():
    rows = [record("model.p.a")]
    report = get_slim_ci_summary(Transition(document(rows)), append_details=False)
    assert report.endswith(" ### Summary\n" + get_slim_ci_summary_table(Transition(document(rows))))


@pytest.mark.parametrize(
    "name,label", [(None, "Metadata"), ("", "Metadata"), ("meta DATA", "Meta data")]
)
def test_a_mapping_section_has_one_row_per_key(name, label):
    section = slim_ci_details_helper(Transition(document([])), "metadata", name, cur_len=0)
    assert section == (
        f"<details><summary>{label}</summary>\n"
        '<table class="dataframe"><thead><tr style="text-align: right;"><th></th><th>value</th>'
        "</tr></thead><tbody><tr><th>dbt_version</th><td>1.8.10</td></tr><tr><th>invocation_id"
        "</th><td>0f1e</td></tr></tbody></table></details>\n"
    )


def test_a_section_without_a_running_length_is_left_out():
    assert slim_ci_details_helper(Transition(document([])), "args", "arguments") == (
        "<details><summary>Arguments</summary>\n" + FULL_TRUNCATE_MSG + "</details>\n"
    )


def test_the_json_form_of_a_section():
    run_results = document([])
    run_results["args"] = {"which": "build", "vars": {"city": "Zürich"}}
    section = slim_ci_details_helper(Transition(run_results), "args", tabular=False, cur_len=0)
    assert section == (
        '<details><summary>Args</summary>\n```yaml\n{\n    "which": "build",\n'
        '    "vars": {\n        "city": "Z\\u00fcrich"\n    }\n}\n```</details>\n'
    )


def test_the_limit_applies_to_the_body_alone():
    run_results = document([])
    body = len(slim_ci_details_helper(Transition(run_results), "metadata", cur_len=0)) - len(
        "<details><summary>Metadata</summary>\n</details>\n"
    )
    shown = slim_ci_details_helper(
        Transition(run_results), "metadata", cur_len=MAX_GITHUB_COMMENT_LENGTH - body
    )
    left_out = slim_ci_details_helper(
        Transition(run_results), "metadata", cur_len=MAX_GITHUB_COMMENT_LENGTH - body + 1
    )
    assert "<table" in shown and FULL_TRUNCATE_MSG in left_out


def test_the_report_leaves_the_run_results_unchanged_and_repeats():
    run_results = document([record("model.p.a", message="two\nlines")])
    kept = copy.deepcopy(run_results)
    transition = Transition(run_results)
    assert get_slim_ci_summary(transition) == get_slim_ci_summary(transition)
    assert run_results == kept


WJ = "\u2060"  # a word joiner: "@" followed by it makes no mention


def test_text_of_the_project_is_escaped_in_every_table():
    rows = [
        record(
            "model.shop.<b>x</b>",
            status="error",
            message="see [docs](http://e) & ask @data-team\n<img src=x>",
        )
    ]
    rows[0]["adapter_response"] = {"_message": "<i>"}
    run_results = document(rows)
    run_results["args"] = {"vars": {"@owner": "<script>"}, "select": ["tag:[a]"]}
    transition = Transition(run_results)
    table = get_slim_ci_summary_table(transition)
    # The mark stays markup; the texts are text, line breaks kept as the table's own.
    assert (
        "<tr><td>&#10060;</td><td>error</td><td>model</td><td>&lt;b&gt;x&lt;/b&gt;</td>"
        "<td>0.5</td><td>see &#91;docs&#93;(http://e) &amp; ask @" + WJ + "data-team<br>"
        "&lt;img src=x&gt;</td>"
    ) in table
    arguments = slim_ci_details_helper(transition, "args", "arguments", cur_len=0)
    assert "<th>vars</th><td>{'@" + WJ + "owner': '&lt;script&gt;'}</td>" in arguments
    assert "<th>select</th><td>[tag:&#91;a&#93;]</td>" in arguments
    results = slim_ci_details_helper(transition, "results", "run results", cur_len=0)
    assert "<td>{'_message': '&lt;i&gt;'}</td>" in results and "<b>" not in results
    summary = get_slim_ci_summary(transition)
    assert "<b>" not in summary and "<img" not in summary


def test_the_json_form_gets_a_fence_that_its_text_cannot_close():
    run_results = document([])
    run_results["args"] = {"which": "``` and ````"}
    section = slim_ci_details_helper(Transition(run_results), "args", tabular=False, cur_len=0)
    assert section == (
        '<details><summary>Args</summary>\n`````yaml\n{\n    "which": '
        '"``` and ````"\n}\n`````</details>\n'
    )


@pytest.mark.parametrize(
    "statuses,expected",
    [
        (["success", "pass"], True),
        ([], True),
        (["success", "fail"], False),
        (["error", "success"], False),
        (["success", "warn"], False),
        (["skipped"], False),
        (["Success"], False),
        ([None], False),
    ],
)
def test_success_statuses(statuses, expected):
    holder = LoadedTransition({"results": [{"status": status} for status in statuses]})
    assert get_slim_ci_success(holder) is expected


def test_success_reads_every_record():
    holder = LoadedTransition({"results": [{"status": "fail"}, {"unique_id": "no status"}]})
    with pytest.raises(KeyError):
        get_slim_ci_success(holder)


def test_success_needs_loaded_run_results():
    holder = LoadedTransition(None)
    del holder.after.run_results
    with pytest.raises(AttributeError):
        get_slim_ci_success(holder)
