// The command table: every sub-command of the command line, its parameters and its body, in the
// order the application registers them.
#include <vector>

#include "cli/main/internal.hpp"

namespace kv::cli::main {

namespace {

Param node_ids(const char* help) { return {"node_id", Kind::NodeIds, help}; }
Param context() { return {"ctx", Kind::Context}; }
Param text(const char* name, const char* help = nullptr) { return {name, Kind::Text, help}; }
Param opt_text(const char* name, const char* help = nullptr) { return {name, Kind::OptText, help}; }
Param integer(const char* name, long long value) { return {name, Kind::Int, nullptr, value}; }
Param flag(const char* name, bool value) { return {name, Kind::Flag, nullptr, 0, value}; }

// The kinds of link a lineage can be narrowed to. "filter" keeps the links of the columns read in
// WHERE, HAVING and QUALIFY alike; "having" and "qualify", kinds that links carry, are taken too
// but select nothing by themselves.
Param lineage_filter() {
    return {"filter",
            Kind::TextList,
            "Keep only the links of this kind (repeatable): as_is, transform, filter (WHERE, "
            "HAVING and QUALIFY), group_by or join_key; having and qualify alone keep none. "
            "Without it every kind is kept.",
            0,
            false,
            nullptr,
            {"as_is", "transform", "filter", "having", "qualify", "group_by", "join_key"}};
}

// The options of write-yaml. Their help says what a change set is: nothing else on the command
// line shows that it is Base64 text.
std::vector<Param> write_yaml_options() {
    return {text("yaml_file_path", "The schema YAML file to edit."),
            opt_text("data",
                     "The change set: Base64 (base64 -w0) of the JSON object {\"modelName\": "
                     "model, \"description\": text (optional), \"changes\": {column: "
                     "description}}. Plain JSON is refused."),
            opt_text("file",
                     "A file holding the Base64 change set (line breaks are skipped); used "
                     "instead of --data.")};
}

Param dialect() { return {"dialect", Kind::Dialect}; }
Param version() { return {"version", Kind::Version}; }
Param secret(const char* name, const char* envvar) {
    return {name, Kind::Text, nullptr, 0, false, envvar};
}

// The options of the CI flows: the tokens may come from the environment instead of the command
// line, where every user of the host could read them.
std::vector<Param> flow_options() {
    return {text("org_id"), secret("github_token", kGithubTokenSetting),
            secret("token", kTokenSetting)};
}

std::vector<Param> with_project(std::vector<Param> head, std::vector<Param> tail) {
    std::vector<Param> out = std::move(head);
    for (Param p : {text("project_dir"), text("target_dir"), dialect(), version()})
        out.push_back(p);
    for (Param& p : tail) out.push_back(p);
    return out;
}

}  // namespace

// The option table, in registration order.
std::vector<CommandDecl> command_table() {
    return {
        {"lineage", "lineage",
         with_project({node_ids("The node(s) to get lineage for")},
                      {integer("predecessor_depth", 1), integer("successor_depth", 1),
                       lineage_filter(), flag("table_only", false)}),
         false, true, lineage_body},
        {"validate", "validate",
         with_project({node_ids("The node(s) to validate")},
                      {flag("only_check_database", true), flag("recompile", true),
                       opt_text("deferral_target_dir")}),
         false, true, validate_body},
        {"describe", "describe",
         with_project({node_ids("The node(s) to validate")},
                      {flag("update", true), opt_text("deferral_target_dir")}),
         false, true, describe_body},
        {"preview", "preview",
         with_project(
             {node_ids("The node(s) to preview")},
             {flag("recompile", true), integer("limit", 100), opt_text("deferral_target_dir")}),
         false, true, preview_body},
        {"parse", "parse", with_project({}, {}), false, true, parse_body},
        {"compile", "compile",
         with_project({node_ids("The node(s) to preview")},
                      {integer("predecessor_depth", 0), integer("successor_depth", 0),
                       opt_text("deferral_target_dir")}),
         false, true, compile_body},
        {"docs-generate", "docs_generate", with_project({}, {}), false, true, docs_generate_body},
        {"get", "get", with_project({context()}, {}), true, true, get_body},
        {"write-yaml", "write_yaml", write_yaml_options(), false, true, write_yaml_body},
        {"dbt", "dbt", with_project({context()}, {flag("force_terminal", true)}), true, false,
         dbt_body},
        {"install-dbt", "install_dbt", {dialect(), version()}, false, true, install_dbt_body},
        {"ci", "ci", flow_options(), false, true, ci_body},
        {"refresh", "refresh", flow_options(), false, true, refresh_body},
        {"slim-ci",
         "slim_ci",
         {text("project_dir"), text("target_dir"), text("artifacts_dir_main"), dialect(), version(),
          text("pr_id"), flag("retry", false), opt_text("artifacts_dir_last_run")},
         false,
         true,
         slim_ci_body},
    };
}

}  // namespace kv::cli::main
