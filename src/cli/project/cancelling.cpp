// Cancelling the warehouse queries of a process told to stop: the stop-signal watcher's action,
// which asks dbt's adapters to cancel what their open connections run.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "cli/project.hpp"
#include "cli/project/internal.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"

namespace kv::cli::project {

namespace {

// Until when (seconds of the steady clock) the queries of a clean-up are left to run. Read by the
// stop watcher's thread.
std::atomic<double> g_spare_queries_until{0.0};

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether one of the adapter's connections is open: only then is there a query to cancel, and a
// connection of the cancelling thread's own worth opening.
bool has_open_connection(py::handle adapter) {
    py::list connections(adapter.attr("connections").attr("thread_connections").attr("values")());
    for (auto connection : connections) {
        if (!connection.attr("handle").is_none() &&
            py::object(connection.attr("state")).equal(py::str("open")))
            return true;
    }
    return false;
}

// DuckDB interrupts a query through the query's own connection. The other warehouses (PostgreSQL)
// send the cancel over a connection of the cancelling thread's own.
bool cancels_over_own_connection(py::handle adapter) {
    return !py::object(adapter.attr("type")()).equal(py::str("duckdb"));
}

// Asks dbt to cancel the queries of every open connection of its adapters.
void cancel_open_queries() {
    py::object modules = imports::sys().attr("modules");
    if (!modules.contains("dbt.adapters.factory")) return;
    py::list adapters(
        modules["dbt.adapters.factory"].attr("FACTORY").attr("adapters").attr("values")());
    for (auto adapter : adapters) {
        try {
            if (!has_open_connection(adapter) || !truth(adapter.attr("is_cancelable")())) continue;
            if (!cancels_over_own_connection(adapter)) {
                adapter.attr("cancel_open_connections")();
                continue;
            }
            py::object scope = adapter.attr("connection_named")("kestrovan-cancel");
            scope.attr("__enter__")();
            try {
                adapter.attr("cancel_open_connections")();
            } catch (py::error_already_set& e) {
                scope.attr("__exit__")(e.type(), e.value(), e.trace());
                throw;
            }
            scope.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set&) {
            // A connection that cannot be cancelled (closed meanwhile, its server gone) ends its
            // query on its own; the stop then only takes longer.
        }
    }
}

// The stopping action: the open queries are cancelled, unless a clean-up's own queries are
// within their time (CleanUp).
void cancel_unspared_queries() {
    if (steady_seconds() >= g_spare_queries_until.load()) cancel_open_queries();
}

}  // namespace

void install_query_cancelling() { stop_signals::set_stopping_action(&cancel_unspared_queries); }

void cancel_queries_on_signals() { stop_signals::watch_stops_for_good(); }

CleanUp::CleanUp(double seconds) : extra_time_(seconds), previous_(g_spare_queries_until.load()) {
    g_spare_queries_until.store(std::max(previous_, steady_seconds() + seconds));
}
CleanUp::~CleanUp() { g_spare_queries_until.store(previous_); }

}  // namespace kv::cli::project
