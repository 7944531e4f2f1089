"""One-line HTML tables of data frames."""

import numpy as np
import pandas as pd
import pytest

from kestrovan.cli.utils.dataframes import fix_multiline_df_cells, generate_html_table


def frame():
    return pd.DataFrame(
        {"node": ["model.a", "first\nsecond\nthird"], "seconds": [1.5, 2]},
        index=["row\none", "row_two"],
    )


@pytest.mark.parametrize(
    "kwargs, tag", [({}, "<br />"), ({"html": False}, "<br />"), ({"html": True}, "<br>")]
)
def test_fix_multiline_df_cells_replaces_every_line_feed_in_text_cells(kwargs, tag):
    df = frame()
    assert fix_multiline_df_cells(df, **kwargs) is None
    assert df["node"].tolist() == ["model.a", f"first{tag}second{tag}third"]
    assert df["seconds"].tolist() == [1.5, 2.0]
    assert df.index.tolist() == ["row\none", "row_two"]


def test_fix_multiline_df_cells_leaves_column_labels_and_other_breaks():
    df = pd.DataFrame({"a\nb": ["x\r\ny", "no break"], "n": [1, 2]})
    fix_multiline_df_cells(df=df, html=True)
    assert list(df.columns) == ["a\nb", "n"]
    assert df["a\nb"].tolist() == ["x\r<br>y", "no break"]


def test_generate_html_table_is_one_line_with_tags_for_line_feeds():
    df = frame()
    html = generate_html_table(df)
    assert "\n" not in html and "\r" not in html
    assert html.startswith("<table") and html.endswith("</table>")
    assert "<td>first<br>second<br>third</td>" in html
    # The caller's frame has been changed as well.
    assert df.loc["row_two", "node"] == "first<br>second<br>third"
    assert "row_two" not in html


def test_generate_html_table_with_the_index_writes_the_row_labels():
    df = pd.DataFrame({"value": ["b"]}, index=["status"])
    html = generate_html_table(df=df, index=True)
    assert "<th>status</th><td>b</td>" in html


def test_generate_html_table_writes_markup_unescaped():
    html = generate_html_table(pd.DataFrame({"<b>col</b>": ["<a href='x'>link</a> & more"]}))
    assert "<th><b>col</b></th>" in html
    assert "<td><a href='x'>link</a> & more</td>" in html


def test_missing_value_is_not_written_as_nan():
    html = generate_html_table(pd.DataFrame({"t": ["x", np.nan], "n": [1.0, np.nan]}))
    assert "NaN" not in html and "nan" not in html
    # The writer trims the one-space placeholder of a missing value down to an empty cell.
    assert html.count("<td></td>") == 2


def test_carriage_return_in_a_cell_is_not_turned_into_a_tag():
    df = pd.DataFrame({"t": ["a \r b"]})
    html = generate_html_table(df)
    assert "<br" not in html
    assert "\r" not in html and "\n" not in html
    assert df.loc[0, "t"] == "a \r b"
