// Which dbt sub-commands accept deferral, which run without a target path and which write
// artifacts whatever they are told, and the sub-command of a command line as dbt's parser reads it.
#include "cli/dbt/commands.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "py/imports.hpp"
#include "py/typing.hpp"

namespace kv::cli::dbt::commands {

namespace {

template <std::size_t N>
py::list to_list(const std::array<std::string_view, N>& names) {
    py::list out;
    for (auto name : names) out.append(py::str(name.data(), name.size()));
    return out;
}

// How many words after an option's own are its value: none for a flag. An option whose value may be
// left out (click takes the next word unless it looks like an option) is kValueMaybe.
constexpr int kValueMaybe = -1;

// The options that dbt's parser takes before a sub-command, and the groups of sub-commands, each
// with the options that it takes before its own sub-command.
struct OptionTable {
    std::map<std::string, int, std::less<>> options;
    // argparse takes an unambiguous beginning of a long option's name for the option.
    bool abbreviations = false;
    std::map<std::string, std::shared_ptr<const OptionTable>, std::less<>> groups;
};

using Entry = std::pair<std::string_view, int>;

// The options of dbt 1.3 and 1.4 before the sub-command, as their argparse parsers declare them.
constexpr Entry kArgparseOptions[] = {
    {"-h", 0},
    {"--help", 0},
    {"--version", 0},
    {"-r", 1},
    {"--record-timing-info", 1},
    {"-d", 0},
    {"--debug", 0},
    {"--log-format", 1},
    {"--no-write-json", 0},
    {"--use-colors", 0},
    {"--no-use-colors", 0},
    {"--printer-width", 1},
    {"--warn-error", 0},
    {"--no-version-check", 0},
    {"--partial-parse", 0},
    {"--no-partial-parse", 0},
    {"--single-threaded", 0},
    {"--use-experimental-parser", 0},
    {"--no-static-parser", 0},
    {"--profiles-dir", 1},
    {"--no-anonymous-usage-stats", 0},
    {"-x", 0},
    {"--fail-fast", 0},
    {"-q", 0},
    {"--quiet", 0},
    {"--no-print", 0},
    {"--cache-selected-only", 0},
    {"--no-cache-selected-only", 0},
};
constexpr Entry kArgparseOptions1_3[] = {{"--event-buffer-size", 1}};
constexpr Entry kArgparseOptions1_4[] = {{"--warn-error-options", 1}};
// Their groups of sub-commands take only their help option before their own sub-command.
constexpr std::string_view kArgparseGroups[] = {"docs", "source"};
constexpr Entry kHelpOnly[] = {{"-h", 0}, {"--help", 0}};

// The flags that the runner itself puts before every sub-command from dbt 1.5 on: flags of every
// such release, known without reading dbt's table.
constexpr Entry kRunnerFlags[] = {
    {"--no-write-json", 0}, {"--no-use-colors", 0}, {"--no-populate-cache", 0}};

template <std::size_t... N>
OptionTable table_of(bool abbreviations, const Entry (&... parts)[N]) {
    OptionTable table;
    table.abbreviations = abbreviations;
    (table.options.insert(std::begin(parts), std::end(parts)), ...);
    return table;
}

std::shared_ptr<const OptionTable> argparse_table(Grammar grammar) {
    OptionTable table = grammar == Grammar::argparse_1_3
                            ? table_of(true, kArgparseOptions, kArgparseOptions1_3)
                            : table_of(true, kArgparseOptions, kArgparseOptions1_4);
    auto help_only = std::make_shared<const OptionTable>(table_of(true, kHelpOnly));
    for (std::string_view group : kArgparseGroups) table.groups.emplace(group, help_only);
    return std::make_shared<const OptionTable>(std::move(table));
}

// The options of a click command (dbt's `cli` group, or a group below it) and of the groups of
// sub-commands below it, each read in a context of its own below its parent's, as click parses it
// (help option names are inherited).
OptionTable click_table_of(py::handle command, py::handle parent) {
    py::object click = imports::module("click");
    py::dict settings(command.attr("context_settings"));
    py::object context = click.attr("Context")(command, "parent"_a = parent, **settings);
    OptionTable table;
    py::object option_type = click.attr("Option");
    for (auto param : command.attr("get_params")(context)) {
        if (!py::isinstance(param, option_type)) continue;
        int words = param.attr("nargs").cast<int>();
        if (kv::truth(param.attr("is_flag")) || kv::truth(param.attr("count"))) words = 0;
        if (kv::truth(py::getattr(param, "_flag_needs_value", py::bool_(false))) || words < 0)
            words = kValueMaybe;
        for (auto name : param.attr("opts")) table.options.emplace(py::str(name), words);
        for (auto name : param.attr("secondary_opts")) table.options.emplace(py::str(name), 0);
    }
    py::object group_type = click.attr("Group");
    if (py::isinstance(command, group_type))
        for (auto item : command.attr("commands").attr("items")()) {
            py::object sub = item[py::int_(1)];
            if (py::isinstance(sub, group_type))
                table.groups.emplace(
                    py::str(item[py::int_(0)]),
                    std::make_shared<const OptionTable>(click_table_of(sub, context)));
        }
    return table;
}

// dbt's own table, read once from the dbt installed here (the in-process runner's; a dbt child
// process of the same release reads its command line alike). Where no dbt of 1.5 or later can be
// loaded, only the runner's own flags are known, and an option before a sub-command that is not one
// of them leaves the sub-command unknown.
std::shared_ptr<const OptionTable> click_table() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::shared_ptr<const OptionTable>>
        storage;
    return storage
        .call_once_and_store_result([] {
            try {
                return std::make_shared<const OptionTable>(
                    click_table_of(imports::dbt_cli_main().attr("cli"), py::none()));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return std::make_shared<const OptionTable>(table_of(false, kRunnerFlags));
            }
        })
        .get_stored();
}

// How many words `name` takes after itself as its value, by the table; nothing for an option the
// table does not hold (where abbreviations count, for a beginning that fits no long name or more
// than one).
std::optional<int> value_words(const OptionTable& table, std::string_view name) {
    if (auto found = table.options.find(name); found != table.options.end()) return found->second;
    if (!table.abbreviations || !name.starts_with("--")) return std::nullopt;
    std::optional<int> only;
    for (const auto& [full, words] : table.options) {
        if (!full.starts_with("--") || !full.starts_with(name)) continue;
        if (only) return std::nullopt;
        only = words;
    }
    return only;
}

// How many of the words after the option `word` (it begins with "-" and is longer) are its value,
// as dbt's parser reads it; nothing when that cannot be told. A long option takes its value after
// "=" or from the next words. A word of short options ("-dq", "-tdev") is read a letter at a time:
// flags go on, and an option that takes a value takes the rest of the word, or the next words.
std::optional<std::size_t> words_taken(const OptionTable& table, std::string_view word) {
    std::optional<int> words;
    if (word.starts_with("--")) {
        std::size_t equals = word.find('=');
        words = value_words(table, word.substr(0, equals));
        if (!words || equals != std::string_view::npos)
            return words ? std::optional<std::size_t>(0) : std::nullopt;
    } else {
        for (std::size_t i = 1; i < word.size(); ++i) {
            char letter[] = {'-', word[i]};
            words = value_words(table, std::string_view(letter, 2));
            if (!words) return std::nullopt;
            if (*words == 0) continue;
            if (i + 1 < word.size()) return 0;
            break;
        }
    }
    if (*words < 0) return std::nullopt;
    return static_cast<std::size_t>(*words);
}

// Reads options by one table, loaded when first asked for: dbt's own, for the options before a
// sub-command from dbt 1.5 on, loads dbt. Most command lines name their sub-command first, or after
// the runner's own flags, and need none.
class OptionReader {
  public:
    using Load = std::function<std::shared_ptr<const OptionTable>()>;
    OptionReader(Load load, bool runner_flags) : load_(std::move(load)), runner_(runner_flags) {}

    const OptionTable& table() {
        if (!table_) table_ = load_();
        return *table_;
    }
    // How many of the words after the option `word` are its value; nothing when the table cannot
    // tell.
    std::optional<std::size_t> taken(std::string_view word) {
        if (runner_)
            for (const auto& [flag, none] : kRunnerFlags)
                if (flag == word) return 0;
        return words_taken(table(), word);
    }

  private:
    Load load_;
    bool runner_;
    std::shared_ptr<const OptionTable> table_;
};

bool is_option(const std::string& word) { return word.size() > 1 && word.front() == '-'; }

struct Found {
    // Where the first argument stands; none when there is none, or it cannot be told.
    std::optional<std::size_t> at;
    bool known = true;
};

// The first word from `from` on that is no option nor an option's value: the sub-command.
Found first_argument(const std::vector<std::string>& words, std::size_t from,
                     OptionReader& reader) {
    for (std::size_t i = from; i < words.size(); ++i) {
        const std::string& word = words[i];
        // After "--" every word is an argument.
        if (word == "--") return {i + 1 < words.size() ? std::optional(i + 1) : std::nullopt};
        // "-" alone is an argument, as the empty word is.
        if (!is_option(word)) return {i};
        std::optional<std::size_t> taken = reader.taken(word);
        if (!taken) return {std::nullopt, false};
        i += *taken;
    }
    return {};
}

}  // namespace

std::optional<SubCommand> sub_command_of(py::handle words, Grammar grammar) {
    std::vector<std::string> all;
    for (auto word : words) all.push_back(py::str(word));
    const SubCommand unknown{"", "", false};
    OptionReader top = grammar == Grammar::click
                           ? OptionReader(click_table, true)
                           : OptionReader([grammar] { return argparse_table(grammar); }, false);
    Found found = first_argument(all, 0, top);
    if (!found.known) return unknown;
    if (!found.at) return std::nullopt;
    SubCommand command{all[*found.at], "", true};
    std::size_t next = *found.at + 1;
    if (next >= all.size()) return command;
    // Of the groups of sub-commands, only the second word of "docs" tells what a run does. The
    // group's own options may come before it.
    if (command.word != "docs" || !is_option(all[next])) {
        command.next_word = all[next];
        return command;
    }
    auto group = top.table().groups.find(command.word);
    if (group == top.table().groups.end()) return unknown;
    OptionReader own([table = group->second] { return table; }, false);
    Found second = first_argument(all, next, own);
    if (!second.known) return unknown;
    if (second.at) command.next_word = all[*second.at];
    return command;
}

bool writes_artifacts(const SubCommand& command) {
    if (!command.known) return true;
    if (command.word == "docs") return command.next_word == "generate";
    return std::find(ARTIFACT_WRITERS.begin(), ARTIFACT_WRITERS.end(), command.word) !=
           ARTIFACT_WRITERS.end();
}

bool sets_flag(py::handle words, std::string_view name) {
    std::string on = "--" + std::string(name);
    std::string off = "--no-" + std::string(name);
    for (auto word : words) {
        std::string text = py::str(word);
        if (text == on || text == off) return true;
    }
    return false;
}

std::vector<std::string> target_paths_in(py::handle words) {
    constexpr std::string_view option = "--target-path";
    py::list all(py::reinterpret_borrow<py::object>(words));
    std::vector<std::string> found;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string text = py::str(all[i]);
        if (text == option)
            found.push_back(i + 1 < all.size() ? py::str(all[i + 1]).cast<std::string>() : "");
        else if (text.starts_with(std::string(option) + "="))
            found.push_back(text.substr(option.size() + 1));
    }
    return found;
}

bool is_defer_eligible(std::string_view command) {
    return std::find(DEFER_ELIGIBLE.begin(), DEFER_ELIGIBLE.end(), command) != DEFER_ELIGIBLE.end();
}

bool is_target_eligible(std::string_view command, std::string_view next_word, bool dbt1_5) {
    if (dbt1_5)
        return std::find(NOT_TARGET_ELIGIBLE.begin(), NOT_TARGET_ELIGIBLE.end(), command) ==
               NOT_TARGET_ELIGIBLE.end();
    if (command == "docs") return next_word == "generate";
    return std::find(TARGET_ELIGIBLE_BEFORE_1_5.begin(), TARGET_ELIGIBLE_BEFORE_1_5.end(),
                     command) != TARGET_ELIGIBLE_BEFORE_1_5.end();
}

void register_commands(py::module_& m) {
    m.attr("DEFER_ELIGIBLE") = to_list(DEFER_ELIGIBLE);
    m.attr("NOT_TARGET_ELIGIBLE") = to_list(NOT_TARGET_ELIGIBLE);
    typing::declare(m, "DEFER_ELIGIBLE", "list[str]");
    typing::declare(m, "NOT_TARGET_ELIGIBLE", "list[str]");
}

}  // namespace kv::cli::dbt::commands
