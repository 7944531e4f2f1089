// The classes of this package and of the libraries it stands on, as the signatures of its Python
// interface name them (annotation only: py/typing.hpp), and the answer types its operations
// share.
#pragma once

#include "cli/project.hpp"
#include "py/typing.hpp"

namespace kv::hints {

using namespace kv::typing;

using Project = Named<"kestrovan.cli.project.DBTProject">;
using Transition = Named<"kestrovan.cli.transition.DBTTransition">;
using Dialect = Named<"kestrovan.cli.dbt.dialect.DBTDialect">;
using Version = Named<"kestrovan.cli.dbt.dialect.DBTVersion">;
using CliError = Named<"kestrovan.cli.lib.errors.KestrovanCliError">;
using ErrorType = Named<"kestrovan.cli.lib.errors.KestrovanErrorType">;

using GithubEvent = Named<"kestrovan.cli.ci.github_models.GithubEvent">;
using PullRequestInfo = Named<"kestrovan.cli.ci.github_models.PullRequestInfo">;
using CIStep = Named<"kestrovan.cli.ci.steps.base.BaseCIStep">;
using CheckRun = Named<"github.CheckRun.CheckRun">;

using Graph = Named<"networkx.DiGraph">;
using Expression = Named<"sqlglot.expressions.Expression">;

// What a sub-command prints and the node drivers return: "success", "stdout", "stderr".
using CommandResult = As<JsonObject>;
// A dbt run's (stdout, stderr, success).
using RunResult = cli::project::DBTRunResult;
// A list of problem records.
using CliErrors = List<CliError>;
// Text, or none.
using OptionalText = Optional<py::str>;
// dbt unique ids.
using UniqueIds = List<py::str>;
// A column as a warehouse lists it: "name" and "type" (none when the answer had no type).
using ColumnEntry = py::typing::Dict<py::str, py::typing::Optional<py::str>>;
// The problem records of one node, or none when it has none.
using NodeErrors = Optional<py::typing::List<CliError>>;

}  // namespace kv::hints
