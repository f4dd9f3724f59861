// The bbsfile command line: subcommands, options and help through CLI11.
// Every message of the parser goes out as "bbsfile: ...", an unknown
// command is answered with the nearest one, and the exit codes are those
// of exit_codes.h.
#include "tools/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/owner.h"
#include "platform/stream.h"
#include "tools/cli_definition.h"
#include "tools/commands.h"
#include "tools/completion.h"
#include "tools/import_csv.h"
#include "tools/import_filter.h"
#include "tools/output_format.h"
#include "tools/query_commands.h"
#include "tools/record_text.h"
#include "tools/report.h"
#include "tools/text_encoding.h"

#ifndef KOSTEP_VERSION
// Used when the build does not define the version; `--version` prints it.
#define KOSTEP_VERSION "unknown"
#endif

namespace kostep::tools {
namespace {

// CLI11 writes the value through the pointer during the parse, so the string must outlive the
// parser. The check leaves only two words, which lets RunBbsfile take everything but "record" as
// key order.
void AddOrder(CLI::App* cmd, std::string* order) {
  cmd->add_option("--order", *order, "key (PHONE and STATE, the default) or record (number)")
      ->check(CLI::IsMember({"key", "record"}));
}

// The subcommands with this option all write to the same string in CommandLine. They cannot clash,
// as one run takes one subcommand.
void AddFormat(CLI::App* cmd, std::string* format) {
  cmd->add_option("--format", *format,
                  "table (for people, the default), csv, tsv or json (JSON Lines for lists)")
      ->check(CLI::IsMember(FormatNames()))
      ->type_name("FORMAT");
}

// A record number: digits only, within 32 bits.
const CLI::Validator& RecnoValidator() {
  // CLI11 takes an empty string from a validator as "valid" and any other string as the error
  // message.
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        // The length limit comes before the conversion: ten digits fit in 64 bits, so stoull
        // cannot overflow. 4294967295 passes and 4294967296 is refused. Signs, blanks and hex fail
        // on the digits test.
        const bool digits =
            !s.empty() && s.size() <= 10 &&
            std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && std::stoull(s) <= UINT32_MAX) return "";
        return "a record number (1, 2, 3 ...) is expected, not \"" + s + "\"";
      },
      "", "recno");
  return v;
}

// An encoding ParseEncoding knows, in any case.
const CLI::Validator& EncodingValidator() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        if (ParseEncoding(s)) return "";
        return "unknown encoding \"" + s + "\" (encodings are utf-8, cp1252, latin1, cp437)";
      },
      "{utf-8,cp1252,latin1,cp437}", "encoding");
  return v;
}

// The delimiter of --delimiter: a comma, a semicolon or a tab.
const CLI::Validator& DelimiterValidator() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        if (s == "," || s == ";" || s == "\t" || s == "tab" || s == "\\t") return "";
        return "the delimiter is a comma (,), a semicolon (;) or tab, not \"" + s + "\"";
      },
      "", "delimiter");
  return v;
}

// HEADER=FIELD of --column, FIELD one of the columns export writes.
const CLI::Validator& ColumnValidator() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        const size_t eq = s.rfind('=');
        const std::string field = eq == std::string::npos ? "" : AsciiLower(s.substr(eq + 1));
        const std::vector<std::string>& names = ExportColumns();
        if (eq != std::string::npos && eq > 0 &&
            std::find(names.begin(), names.end(), field) != names.end())
          return "";
        return "HEADER=FIELD is expected, FIELD one of phone, state, city, sysop, name, field5, "
               "field6, not \"" +
               s + "\"";
      },
      "", "column");
  return v;
}

void AddRecno(CLI::App* cmd, uint32_t* recno) {
  cmd->add_option("RECNO", *recno, "record number (as `list` shows it)")
      ->required()
      ->check(RecnoValidator())
      ->type_name("RECNO");
}

constexpr const char* kExamples =
    "Examples:\n"
    "  export KOSTEP_OWNER=abcdef           the owner string of the list\n"
    "  bbsfile create                       a new, empty list here\n"
    "  bbsfile import data/sample.csv       add the rows of a CSV file\n"
    "  bbsfile import - < rows.csv          the same from standard input\n"
    "  bbsfile add --phone '(312)555-1212' --state IL --city Chicago\n"
    "  bbsfile list | less                  the list in key order\n"
    "  bbsfile find chicago                 the records that hold it, any case\n"
    "  bbsfile show 7                       record 7, one field a line\n"
    "  bbsfile change 7 --city Evanston     one field of record 7\n"
    "  bbsfile list --format json           JSON Lines, one record a line\n"
    "  bbsfile export > backup.csv          every record as CSV\n"
    "  bbsfile check --repair               check, and set right what can be\n"
    "  bbsfile -C ~/boards info             the headers of ~/boards/BBS.DAT\n";

// Edit distance between two short words.
size_t Distance(const std::string& a, const std::string& b) {
  // One row of the edit-distance table, reused for each letter of a. After round i, row[j] is the
  // distance between the first i letters of a and the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the inner loop has already overwritten by the
    // time it is needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // The cheapest of dropping a letter, adding one, and replacing one (free when they match).
      // Two swapped letters cost 2: "lits" is two edits from "list".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The shown commands nearest to word (within two edits, or starting with it).
std::string NearestCommand(const CLI::App& app, const std::string& word) {
  std::string best;
  // One more than the two edits allowed. With the strict comparison below, a tie goes to the
  // command defined first, and no match leaves best empty.
  size_t best_distance = 3;
  for (const CLI::App* sub :
       app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
    const std::string& name = sub->get_name();
    size_t d = Distance(word, name);
    // A typed beginning counts as one edit however much is left out: "exp" is three edits from
    // "export" but is still matched. A single letter is too little for this.
    if (word.size() >= 2 && name.rfind(word, 0) == 0) d = std::min<size_t>(d, 1);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

// The first word of the command line that is no option (nor the value of
// -C): the command. "" when there is none, or when an option the top level
// does not know comes first (the parser then names it).
std::string CommandWord(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-C" || a == "--directory") {
      // Steps over the folder name, so that `-C list show` gives "show". When -C comes last, the
      // loop ends and the result is "".
      ++i;
    } else if (a == "--") {
      // After "--" the next word is taken as it is, even when it starts with a dash.
      return i + 1 < argc ? argv[i + 1] : "";
    } else if (a == "-h" || a == "--help" || a == "--version" || a.rfind("--directory=", 0) == 0 ||
               (a.size() > 2 && a.rfind("-C", 0) == 0)) {
      continue;
    } else if (!a.empty() && a[0] == '-') {
      return "";
    } else {
      return a;
    }
  }
  return "";
}

// True when the command line holds no word that could be a command (and
// no option that lacks its value: the parser names that).
bool NoCommandGiven(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-C" || a == "--directory") {
      // A -C without its value must reach the user as the parser's own message, not as a missing
      // command.
      if (i + 1 == argc) return false;
      ++i;
    } else if (a.empty() || a[0] != '-') {
      return false;
    }
  }
  return true;
}

// The empty filter makes CLI11 return every defined subcommand; without an argument it would
// return only those chosen in a parse. The unlisted completion command is thus accepted here,
// though NearestCommand never suggests it.
bool HasCommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return true;
  }
  return false;
}

// The options of cmd nearest to word (within two edits, or starting with
// it), as "--name"; "" when none is near.
std::string NearestOption(const CLI::App& cmd, const std::string& word) {
  std::string best;
  size_t best_distance = 3;
  const std::string bare = word.substr(
      word.find_first_not_of('-') == std::string::npos ? word.size() : word.find_first_not_of('-'));
  for (const CLI::Option* o : cmd.get_options()) {
    for (const std::string& name : o->get_lnames()) {
      size_t d = Distance(bare, name);
      if (bare.size() >= 2 && name.rfind(bare, 0) == 0) d = std::min<size_t>(d, 1);
      if (d < best_distance) {
        best_distance = d;
        best = "--" + name;
      }
    }
  }
  return best;
}

// A parse error of the command cmd (null for the top level) in the tool's
// own words: an option it does not know, with the nearest; arguments it
// did not expect; else the parser's own text.
std::string ParseMessage(const CLI::App& app, const CLI::App* cmd, const CLI::ParseError& e,
                         int argc, const char* const* argv) {
  const CLI::App& where = cmd != nullptr ? *cmd : app;
  std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a.size() < 2 || a[0] != '-') continue;
      const std::string name = a.substr(0, a.find('='));
      bool known = false;
      for (const CLI::Option* o : where.get_options()) known = known || o->check_name(name);
      for (const CLI::Option* o : app.get_options()) known = known || o->check_name(name);
      if (!known) {
        const std::string near = NearestOption(where, name);
        return "unknown option " + Printable(name) +
               (near.empty() ? "" : "; did you mean " + near + "?");
      }
    }
    return "unexpected argument" + what.substr(what.find(':'));
  }
  // "--order: size not in {key,record}": a value outside a set.
  static const std::regex outside("^(.*): (.*) not in \\{(.*)\\}$");
  std::smatch m;
  if (std::regex_match(what, m, outside)) {
    std::string choices = m[3].str();
    for (size_t at = 0; (at = choices.find(',', at)) != std::string::npos; at += 2)
      choices.replace(at, 1, ", ");
    return m[1].str() + ": \"" + m[2].str() + "\" is not one of " + choices;
  }
  // "--directory: 1 required DIR missing": an option without its value.
  static const std::regex no_value("^(.*): 1 required (.*) missing$");
  if (std::regex_match(what, m, no_value))
    return m[1].str() + " needs a value (" + m[2].str() + ")";
  return what;
}

// The command word, taken in any case ("LIST" is list): the arguments
// copied into *words, with the command in lower case where only that form
// is a command, and *argv pointing at them. Returns the command word.
std::string CommandInAnyCase(const CLI::App& app, int argc, const char* const* given,
                             std::vector<std::string>* words, std::vector<const char*>* argv) {
  words->assign(given, given + argc);
  std::string word = CommandWord(argc, given);
  if (!word.empty() && !HasCommand(app, word) && HasCommand(app, AsciiLower(word))) {
    const auto it = std::find(words->begin(), words->end(), word);
    if (it != words->end()) *it = AsciiLower(word);
    word = AsciiLower(word);
  }
  argv->clear();
  for (const std::string& w : *words) argv->push_back(w.c_str());
  return word;
}

// Serves both a mistyped command and a mistyped topic of `help`. The word comes from the user, so
// it goes through Printable before it is shown.
int UnknownCommand(const CLI::App& app, std::ostream& err, const std::string& word) {
  const std::string near = NearestCommand(app, word);
  err << "bbsfile: unknown command \"" << Printable(word) << "\""
      << (near.empty() ? "" : "; did you mean " + near + "?") << "\n"
      << "bbsfile: run `bbsfile help` for the commands\n";
  return kExitUsage;
}

// The errno of a stream written through the system's output buffer; EIO
// for another stream that failed.
int OutputError(const std::ostream& out) {
  // The stream itself keeps only a failed state; the errno is held by the buffer, and only when it
  // is of this type. A string stream, for one, ends up at EIO.
  if (const auto* b = dynamic_cast<const platform::FdOutputBuffer*>(out.rdbuf())) {
    if (b->error() != 0) return b->error();
  }
  return EIO;
}

// Flushes the output; a failed write makes a failed run, with the system's
// words, except that a closed pipe ends it quietly. After a change that
// was stored, the failed output is said to be only that, with its own exit
// code, so that a script does not make the change a second time.
int FinishOutput(std::ostream& out, std::ostream& err, int code, bool stored = false) {
  out.flush();
  if (out.good()) return code;
  const int error = OutputError(out);
  if (stored) {
    err << "bbsfile: cannot write the output: " << platform::OsErrorText(error)
        << "; the change was stored\n";
    return code == kExitOk ? kExitStored : code;
  }
  if (error != EPIPE) {
    err << "bbsfile: cannot write the output: " << platform::OsErrorText(error) << "\n";
  }
  return kExitFailed;
}

}  // namespace

namespace {

// KOSTEP_LOCK_WAIT: the seconds a change waits for another program to let
// the list go (a decimal number, 0 to 3600; unset or empty: the default).
// Null, after saying why, for a value that is not one.
std::optional<int64_t> LockWaitSetting(std::ostream& err) {
  const char* s = std::getenv("KOSTEP_LOCK_WAIT");
  if (s == nullptr || *s == '\0') return kDefaultLockWaitMs;
  const std::string text(s);
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  const bool digits = text.find_first_not_of("0123456789.") == std::string::npos;
  if (!digits || errno != 0 || end != text.c_str() + text.size() || !(seconds <= 3600)) {
    err << "bbsfile: KOSTEP_LOCK_WAIT must be a number of seconds from 0 to 3600, not \""
        << Printable(text) << "\"\n";
    return std::nullopt;
  }
  return static_cast<int64_t>(std::llround(seconds * 1000));
}

// The order the help lists the field options in: NAME after SYSOP.
constexpr std::array<size_t, storage::kBbsFields.size()> kHelpOrder = {0, 1, 2, 3, 6, 4, 5};

// "PHONE, at most 13 characters": the help of a field's option, from the
// record's field table.
std::string FieldHelp(storage::BbsFieldNumber f) {
  // The widths are taken from the field table, so the help follows a change made there.
  const storage::RecordField& field = storage::kBbsFields[f];
  if (f == storage::kBbsName)
    return "NAME (board name and specs), at most " + std::to_string(field.width);
  return std::string(field.name) + ", at most " + std::to_string(field.width) + " characters";
}

}  // namespace

// The order of adding sets only the order in the help; text and option stay indexed by field
// number. kHelpOrder must therefore name each field exactly once. CLI11 keeps references to text,
// so this object has to stay in place until the parse is done.
void FieldOptions::AddTo(CLI::App* cmd) {
  for (size_t i : kHelpOrder) {
    option[i] = cmd->add_option(kFieldOptionNames[i], text[i],
                                FieldHelp(static_cast<storage::BbsFieldNumber>(i)));
  }
}

// The same option names and slots as AddTo, with help for searching. Values then returns the texts
// to look for instead of new field contents.
void FieldOptions::AddPatternsTo(CLI::App* cmd) {
  for (size_t i : kHelpOrder) {
    option[i] = cmd->add_option(kFieldOptionNames[i], text[i],
                                "text to look for in " + std::string(storage::kBbsFields[i].name));
  }
}

FieldValues FieldOptions::Values() const {
  FieldValues v;
  for (size_t i = 0; i < v.size(); ++i) {
    // The count tells an option given as empty (`--city ''`) from one not given at all; text[i] is
    // empty in both cases. A field not given stays unset in the result.
    if (option[i] != nullptr && option[i]->count() > 0) v[i] = text[i];
  }
  return v;
}

CommandLine::CommandLine() : app("", "bbsfile") {
  app.description(
      "Keeps the bulletin-board list BBS.DAT and its key file BBS.K01.\n"
      "The owner string comes from KOSTEP_OWNER or $XDG_CONFIG_HOME/kostep/owner.");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("bbsfile ") + KOSTEP_VERSION);
  app.add_option("-C,--directory", directory,
                 "work on the files in DIR instead of the current directory")
      ->type_name("DIR");

  help = app.add_subcommand("help", "show the commands, or the options of one command");
  help->add_option("COMMAND", help_topic, "the command to explain");

  AddChangeCommands();
  AddReadingCommands();
  AddImportCommand();
  AddExportCommand();
  AddUpkeepCommands();

  // Writes the shell completion script; not listed in the help.
  completion = app.add_subcommand("completion", "print the completion script for a shell");
  completion->group("");
  completion->add_option("SHELL", completion_shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));

  // The help calls them commands, as the messages do.
  for (CLI::App* sub : app.get_subcommands({})) {
    if (!sub->get_group().empty()) sub->group("Commands");
  }
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");

  // Only the overview shows the examples and the exit codes (set last, so
  // that the commands do not inherit it).
  app.footer(std::string("\n") + kExamples + "\n" + kExitCodeTable);
}

void CommandLine::AddChangeCommands() {
  create = app.add_subcommand("create", "make a new, empty BBS.DAT and its key file");
  add = app.add_subcommand("add", "add one record; prints its record number");
  add_fields.AddTo(add);

  change = app.add_subcommand("change", "change the given fields of a record");
  AddRecno(change, &change_recno);
  change_fields.AddTo(change);

  del = app.add_subcommand("delete", "delete a record");
  AddRecno(del, &delete_recno);
}

void CommandLine::AddReadingCommands() {
  list = app.add_subcommand("list", "show the records as a table");
  AddOrder(list, &list_order);
  AddFormat(list, &format);

  show = app.add_subcommand("show", "show records by their record numbers");
  show->add_option("RECNO", show_recnos, "record number")
      ->required()
      ->check(RecnoValidator())
      ->type_name("RECNO");
  AddFormat(show, &format);

  find = app.add_subcommand("find",
                            "list the records whose fields hold the given text (any case); every "
                            "condition given must hold");
  find->add_option("TEXT", find_any, "text that any field must hold")->type_name("TEXT");
  find_fields.AddPatternsTo(find);
  find->add_flag("--prefix", find_prefix, "the fields must start with the text, not just hold it");
  AddOrder(find, &find_order);
  AddFormat(find, &format);
}

void CommandLine::AddExportCommand() {
  exp = app.add_subcommand("export", "write every record as CSV to standard output");
  AddOrder(exp, &export_order);
  exp->add_option("--format", export_format,
                  "csv (the default, what import reads), tsv or json (JSON Lines)")
      ->check(CLI::IsMember({"csv", "tsv", "json"}))
      ->type_name("FORMAT");
  exp->add_flag("--excel", excel,
                "CSV that a spreadsheet opens as it is: a UTF-8 byte order mark and CRLF line "
                "ends (import reads it back)");
}

void CommandLine::AddUpkeepCommands() {
  check = app.add_subcommand("check", "check the data file and the key file");
  check->add_flag("--repair", repair,
                  "set the data file's header counters right and rebuild a key file that "
                  "is wrong or missing, keeping a copy of each file rewritten as FILE.bak; "
                  "then check again");
  check->add_flag("--overwrite-backup", overwrite_backup,
                  "with --repair, replace an earlier BBS.DAT.bak or BBS.K01.bak");
  AddFormat(check, &format);

  rebuild = app.add_subcommand("rebuild", "write the key file anew from the data file");
  info = app.add_subcommand("info", "show the file headers");
  AddFormat(info, &format);
}

void CommandLine::AddImportCommand() {
  import =
      app.add_subcommand("import",
                         "add the records of a CSV file (header row: phone,state,city,sysop,name "
                         "[,field5,field6]); nothing is written unless the whole file is valid");
  import->add_option("FILE", import_path, "the CSV file (UTF-8); - for standard input")
      ->required()
      ->type_name("FILE");
  import
      ->add_option("--encoding", import_encoding,
                   "the file's encoding: utf-8 (the default), cp1252 (windows-1252), latin1 "
                   "(iso-8859-1) or cp437, in any case")
      ->check(EncodingValidator())
      ->type_name("ENCODING");
  import
      ->add_option("--delimiter", import_delimiter,
                   "what separates the fields: , ; or tab (found from the header row when not "
                   "given)")
      ->check(DelimiterValidator())
      ->type_name("C");
  import
      ->add_option("--column", import_columns,
                   "HEADER=FIELD: the file's column HEADER holds FIELD (phone, state, city, "
                   "sysop, name, field5, field6); may be given again")
      ->check(ColumnValidator())
      ->type_name("HEADER=FIELD");
  import->add_flag("--transliterate", import_options.rules.values.transliterate,
                   "store the nearest form of a character code page 437 has none for (\" for a "
                   "curly quote, a for a-tilde) and a blank for each line break in a value");
  import->add_flag("--cut", import_options.rules.values.cut,
                   "cut a value too long for its field to the field's width");
  import->add_flag("--dry-run", import_options.dry_run,
                   "check the file and say how many records would be added; write nothing");
  import->add_flag("--skip-duplicates", import_options.skip_duplicates,
                   "leave out rows whose seven fields equal a record of the list, or an "
                   "earlier row");
}

// The command must be empty or the name of a defined one, since get_subcommand throws for any
// other. Callers pass a name from a parse or one that HasCommand has confirmed.
std::string CommandLine::Help(const std::string& command) {
  // A fresh definition: CLI11 shows the help of a command chosen in a parse.
  CommandLine fresh;
  if (command.empty()) return fresh.app.help();
  // The argument goes in front of the command's name in the usage line.
  return fresh.app.get_subcommand(command)->help("bbsfile");
}

namespace {

// Parses the command line into cl; the exit code when that ends the run:
// the help or the version asked for, or a usage error.
std::optional<int> Parse(CommandLine& cl, int argc, const char* const* given_argv,
                         std::ostream& out, std::ostream& err) {
  CLI::App& app = cl.app;
  std::vector<std::string> words;
  std::vector<const char*> argv_copy;
  const std::string word = CommandInAnyCase(app, argc, given_argv, &words, &argv_copy);
  const char* const* argv = argv_copy.data();
  if (!word.empty() && !HasCommand(app, word)) return UnknownCommand(app, err, word);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    out << CommandLine::Help(chosen.empty() ? "" : chosen.front()->get_name());
    return FinishOutput(out, err, kExitOk);
  } catch (const CLI::CallForVersion&) {
    out << app.version() << "\n";
    return FinishOutput(out, err, kExitOk);
  } catch (const CLI::ParseError& e) {
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (chosen.empty() && NoCommandGiven(argc, argv)) {
      // As other tools do: the usage and the commands, on the error stream.
      err << CommandLine::Help("");
      return kExitUsage;
    }
    const std::string name = chosen.empty() ? "" : chosen.front()->get_name();
    err << "bbsfile: " << (name.empty() ? "" : name + ": ")
        << Printable(ParseMessage(app, chosen.empty() ? nullptr : chosen.front(), e, argc, argv))
        << "\n"
        << "bbsfile: run `bbsfile help" << (name.empty() ? "" : " " + name) << "` for "
        << (name.empty() ? "the commands" : "its options") << "\n";
    return kExitUsage;
  }
  return std::nullopt;
}

// help and completion, which need no owner and touch no file; the exit
// code when one of them was given.
std::optional<int> RunTextCommand(const CommandLine& cl, std::ostream& out, std::ostream& err) {
  if (*cl.help) {
    if (!cl.help_topic.empty() && !HasCommand(cl.app, cl.help_topic))
      return UnknownCommand(cl.app, err, cl.help_topic);
    out << CommandLine::Help(cl.help_topic);
    return FinishOutput(out, err, kExitOk);
  }
  if (*cl.completion) {
    out << CompletionScript(cl.app, cl.completion_shell);
    return FinishOutput(out, err, kExitOk);
  }
  return std::nullopt;
}

// Sets up ctx for a command on the files: the owner, the lock wait, the
// directory, the streams and the format; false (the problem said on err)
// when the owner setting or KOSTEP_LOCK_WAIT is wrong.
bool MakeContext(const CommandLine& cl, std::ostream& out, std::ostream& err, bool* stored,
                 ToolContext* ctx) {
  platform::OwnerSetting setting = platform::ReadOwnerSetting();
  if (!setting.owner) {
    err << "bbsfile: " << setting.problem << "\n";
    return false;
  }
  if (const std::optional<int64_t> wait = LockWaitSetting(err)) {
    ctx->lock_wait_ms = *wait;
  } else {
    return false;
  }
  ctx->directory = cl.directory;
  ctx->owner = *setting.owner;
  ctx->out = &out;
  ctx->err = &err;
  ctx->progress = platform::StderrIsTerminal();
  ctx->out_is_pipe = dynamic_cast<const platform::FdOutputBuffer*>(out.rdbuf()) != nullptr &&
                     platform::StdoutIsPipe() && ctx->progress;
  ctx->format = ParseFormat(cl.format).value_or(Format::kTable);
  ctx->stored = stored;
  return true;
}

Order OrderOf(const std::string& s) { return s == "record" ? Order::kRecord : Order::kKey; }

// What find looks for, from its options.
FindQuery FindQueryOf(const CommandLine& cl) {
  FindQuery query;
  query.fields = cl.find_fields.Values();
  if (cl.find->count("TEXT") > 0) query.any = cl.find_any;
  query.prefix = cl.find_prefix;
  query.order = OrderOf(cl.find_order);
  return query;
}

// import's options as ImportCommand takes them: the encoding, the
// delimiter and the columns named.
ImportOptions ImportOptionsOf(const CommandLine& cl) {
  ImportOptions options = cl.import_options;
  options.encoding = ParseEncoding(cl.import_encoding).value_or(Encoding::kUtf8);
  if (!cl.import_delimiter.empty())
    options.rules.delimiter = cl.import_delimiter.size() == 1 ? cl.import_delimiter[0] : '\t';
  for (const std::string& c : cl.import_columns) {
    const size_t eq = c.rfind('=');
    options.rules.columns.emplace_back(c.substr(0, eq), AsciiLower(c.substr(eq + 1)));
  }
  return options;
}

// Runs the command on the files that was given; its exit code.
int RunFileCommand(const CommandLine& cl, ToolContext& ctx) {
  if (*cl.create) return CreateCommand(ctx);
  if (*cl.add) return AddCommand(ctx, cl.add_fields.Values());
  if (*cl.change) return ChangeCommand(ctx, cl.change_recno, cl.change_fields.Values());
  if (*cl.del) return DeleteCommand(ctx, cl.delete_recno);
  if (*cl.list) return ListCommand(ctx, OrderOf(cl.list_order));
  if (*cl.show) return ShowCommand(ctx, cl.show_recnos);
  if (*cl.find) return FindCommand(ctx, FindQueryOf(cl));
  if (*cl.import) return ImportCommand(ctx, cl.import_path, ImportOptionsOf(cl));
  if (*cl.exp) {
    ctx.format = ParseFormat(cl.export_format).value_or(Format::kCsv);
    return ExportCommand(ctx, OrderOf(cl.export_order), cl.excel);
  }
  if (*cl.check) return CheckCommand(ctx, cl.repair, cl.overwrite_backup);
  if (*cl.rebuild) return RebuildCommand(ctx);
  if (*cl.info) return InfoCommand(ctx);
  return kExitUsage;
}

}  // namespace

int RunBbsfile(int argc, const char* const* given_argv, std::ostream& out, std::ostream& err) {
  CommandLine cl;
  if (const std::optional<int> code = Parse(cl, argc, given_argv, out, err)) return *code;
  if (const std::optional<int> code = RunTextCommand(cl, out, err)) return *code;
  ToolContext ctx;
  bool stored = false;
  if (!MakeContext(cl, out, err, &stored, &ctx)) return kExitUsage;
  const int code = RunFileCommand(cl, ctx);
  return FinishOutput(out, err, code, stored);
}

}  // namespace kostep::tools
