"""Arguments of the Python interface that the core converts itself: a value the conversion cannot
take is refused naming the function, the argument and what it takes; values that fit are taken
as before."""

import networkx as nx
import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lineage.lineage import get_lineage
from kestrovan.cli.lineage.parse import filter_model_graph, get_table_lineage_only, polyparse
from kestrovan.cli.project import DBTProject


# The arguments that the core converts itself: what it cannot take is refused naming the function,
# the argument and what it takes.
@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda p: DBTProject(p.dbt_root_path, DBTDialect.DUCKDB, True),
            TypeError,
            "DBTProject() argument 'version' must be a dbt version: a DBTVersion, or its text "
            "such as '1.8', not bool",
        ),
        (
            lambda p: DBTProject(p.dbt_root_path, "duckdb", "latest"),
            ValueError,
            "DBTProject() argument 'version' must be a dbt version: a DBTVersion, or its text "
            "such as '1.8', not 'latest'",
        ),
        (
            lambda p: get_lineage(p, ["model.p.a"], 0, 2**64),
            ValueError,
            "get_lineage() argument 'successor_depth' must be an integer from "
            "-9223372036854775808 to 9223372036854775807, a real number or None, "
            "not 18446744073709551616",
        ),
        (
            lambda p: get_table_lineage_only(p, ["model.p.a"], 0, -(2**64)),
            ValueError,
            "get_table_lineage_only() argument 'successor_depth' must be an integer from",
        ),
        (
            lambda p: polyparse(p, ["model.p.a"], 0, 2**63),
            ValueError,
            "polyparse() argument 'adj_successor_depth' must be an integer from",
        ),
        (
            lambda p: filter_model_graph(nx.DiGraph(), None, 0, 2**63),
            ValueError,
            "filter_model_graph() argument 'adj_successor_depth' must be an integer from",
        ),
    ],
    ids=["version of another type", "version text", "depth", "table-only depth", "parse", "graph"],
)
def test_refusals_name_the_argument_and_what_it_takes(project, call, error, message):
    with pytest.raises(error) as caught:
        call(project)
    assert str(caught.value).startswith(message)


def test_depths_that_fit_or_are_no_integer_are_taken_as_before(project):
    # The largest depth there is, a real number and none reach as far as no limit would.
    for depth in (2**63 - 1, 2.5, None):
        assert get_table_lineage_only(project, ["model.p.a"], 0, depth)[3] == {
            "model.p.a": "models/a.sql",
            "model.p.b": "models/b.sql",
        }
    # The predecessor depth, which no integer conversion limits, as well.
    assert get_table_lineage_only(project, ["model.p.b"], 2**64, 0)[3] == {
        "model.p.a": "models/a.sql",
        "model.p.b": "models/b.sql",
    }
