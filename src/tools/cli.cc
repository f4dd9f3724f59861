// The bbsfile command line: subcommands, options and help through CLI11.
#include "tools/cli.h"

#include <CLI/CLI.hpp>
#include <array>
#include <string>

#include "platform/console.h"
#include "platform/owner.h"
#include "tools/commands.h"
#include "tools/import_filter.h"
#include "tools/output_format.h"
#include "tools/query_commands.h"

namespace kostep::tools {
namespace {

// The field options of add and change, by field number of the BBS record.
struct FieldOptions {
  std::array<std::string, 7> text;
  std::array<CLI::Option*, 7> option{};

  void AddTo(CLI::App* cmd) {
    option[0] = cmd->add_option("--phone", text[0], "PHONE, at most 13 characters");
    option[1] = cmd->add_option("--state", text[1], "STATE, at most 3 characters");
    option[2] = cmd->add_option("--city", text[2], "CITY, at most 13 characters");
    option[3] = cmd->add_option("--sysop", text[3], "SYSOP, at most 16 characters");
    option[6] = cmd->add_option("--name", text[6], "NAME (board name and specs), at most 28");
    option[4] = cmd->add_option("--field5", text[4], "FIELD5, at most 9 characters");
    option[5] = cmd->add_option("--field6", text[5], "FIELD6, at most 3 characters");
  }
  FieldValues Values() const {
    FieldValues v;
    for (size_t i = 0; i < v.size(); ++i) {
      if (option[i] != nullptr && option[i]->count() > 0) v[i] = text[i];
    }
    return v;
  }
};

void AddOrder(CLI::App* cmd, std::string* order) {
  cmd->add_option("--order", *order, "key (PHONE and STATE, the default) or record (number)")
      ->check(CLI::IsMember({"key", "record"}));
}

void AddFormat(CLI::App* cmd, std::string* format) {
  cmd->add_option("--format", *format,
                  "table (for people, the default), csv, tsv or json (JSON Lines for lists)")
      ->check(CLI::IsMember(FormatNames()))
      ->type_name("FORMAT");
}

}  // namespace

int RunBbsfile(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "Keeps the bulletin-board list BBS.DAT and its key file BBS.K01.\n"
      "The owner string comes from KOSTEP_OWNER or $XDG_CONFIG_HOME/kostep/owner.",
      "bbsfile"};
  app.require_subcommand(1);
  std::string directory;
  app.add_option("-C,--directory", directory,
                 "work on the files in DIR instead of the current "
                 "directory")
      ->type_name("DIR");

  CLI::App* create = app.add_subcommand("create", "make a new, empty BBS.DAT and its key file");
  FieldOptions add_fields;
  CLI::App* add = app.add_subcommand("add", "add one record; prints its record number");
  add_fields.AddTo(add);

  FieldOptions change_fields;
  uint32_t change_recno = 0;
  CLI::App* change = app.add_subcommand("change", "change the given fields of a record");
  change->add_option("recno", change_recno, "record number")->required()->type_name("RECNO");
  change_fields.AddTo(change);

  uint32_t delete_recno = 0;
  CLI::App* del = app.add_subcommand("delete", "delete a record");
  del->add_option("recno", delete_recno, "record number")->required()->type_name("RECNO");

  std::string list_order = "key";
  CLI::App* list = app.add_subcommand("list", "show the records as a table");
  AddOrder(list, &list_order);
  std::string format = "table";
  AddFormat(list, &format);

  std::vector<uint32_t> show_recnos;
  CLI::App* show = app.add_subcommand("show", "show records by their record numbers");
  show->add_option("recno", show_recnos, "record number")->required()->type_name("RECNO");
  AddFormat(show, &format);

  FieldOptions find_fields;
  std::string find_any;
  bool find_prefix = false;
  std::string find_order = "key";
  CLI::App* find =
      app.add_subcommand("find",
                         "list the records whose fields hold the given text (any case); every "
                         "condition given must hold");
  find->add_option("text", find_any, "text that any field must hold")->type_name("TEXT");
  find_fields.AddTo(find);
  find->add_flag("--prefix", find_prefix, "the fields must start with the text, not just hold it");
  AddOrder(find, &find_order);
  AddFormat(find, &format);

  std::string import_path;
  CLI::App* import =
      app.add_subcommand("import",
                         "add the records of a CSV file (header row: phone,state,city,sysop,name "
                         "[,field5,field6]); nothing is written unless the whole file is valid");
  import->add_option("file", import_path, "the CSV file (UTF-8)")->required()->type_name("FILE");
  ImportOptions import_options;
  std::string import_encoding = "utf-8";
  import
      ->add_option("--encoding", import_encoding,
                   "the file's encoding: utf-8 (the default), cp437 or latin1")
      ->check(CLI::IsMember(EncodingNames()))
      ->type_name("ENCODING");
  import->add_flag("--dry-run", import_options.dry_run,
                   "check the file and say how many records would be added; write nothing");
  import->add_flag("--skip-duplicates", import_options.skip_duplicates,
                   "leave out rows whose seven fields equal a record of the list, or an "
                   "earlier row");

  std::string export_order = "key";
  CLI::App* exp = app.add_subcommand("export", "write every record as CSV to standard output");
  AddOrder(exp, &export_order);

  bool repair = false;
  CLI::App* check = app.add_subcommand("check", "check the data file and the key file");
  check->add_flag("--repair", repair,
                  "set the data file's header counters right and rebuild a key file that "
                  "is wrong or missing, keeping a copy of each file rewritten as FILE.bak; "
                  "then check again");
  bool overwrite_backup = false;
  check->add_flag("--overwrite-backup", overwrite_backup,
                  "with --repair, replace an earlier BBS.DAT.bak or BBS.K01.bak");
  AddFormat(check, &format);

  CLI::App* rebuild = app.add_subcommand("rebuild", "write the key file anew from the data file");
  CLI::App* info = app.add_subcommand("info", "show the file headers");
  AddFormat(info, &format);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }

  platform::OwnerSetting setting = platform::ReadOwnerSetting();
  if (!setting.owner) {
    err << "bbsfile: " << setting.problem << "\n";
    return kExitUsage;
  }
  ToolContext ctx;
  ctx.directory = directory;
  ctx.owner = *setting.owner;
  ctx.out = &out;
  ctx.err = &err;
  ctx.progress = platform::StderrIsTerminal();
  ctx.format = ParseFormat(format).value_or(Format::kTable);

  const auto order = [](const std::string& s) {
    return s == "record" ? Order::kRecord : Order::kKey;
  };
  if (*create) return CreateCommand(ctx);
  if (*add) return AddCommand(ctx, add_fields.Values());
  if (*change) return ChangeCommand(ctx, change_recno, change_fields.Values());
  if (*del) return DeleteCommand(ctx, delete_recno);
  if (*list) return ListCommand(ctx, order(list_order));
  if (*show) return ShowCommand(ctx, show_recnos);
  if (*find) {
    FindQuery query;
    query.fields = find_fields.Values();
    if (find->count("text") > 0) query.any = find_any;
    query.prefix = find_prefix;
    query.order = order(find_order);
    return FindCommand(ctx, query);
  }
  if (*import) {
    import_options.encoding = ParseEncoding(import_encoding).value_or(Encoding::kUtf8);
    return ImportCommand(ctx, import_path, import_options);
  }
  if (*exp) return ExportCommand(ctx, order(export_order));
  if (*check) return CheckCommand(ctx, repair, overwrite_backup);
  if (*rebuild) return RebuildCommand(ctx);
  if (*info) return InfoCommand(ctx);
  return kExitUsage;
}

}  // namespace kostep::tools
