// The definition of bbsfile's command line: the commands and their options
// as one CLI11 app, which the parser, the help and the completion scripts
// all read. Private to the command-line files of the tools library.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/import_filter.h"

namespace kostep::tools {

// The field options of add and change, by field number of the BBS record.
struct FieldOptions {
  std::array<std::string, storage::kBbsFields.size()> text;
  std::array<CLI::Option*, storage::kBbsFields.size()> option{};

  void AddTo(CLI::App* cmd);
  // The same options as the texts find looks for in each field.
  void AddPatternsTo(CLI::App* cmd);
  FieldValues Values() const;
};

// Every command and option of bbsfile, with where the parser puts each value.
struct CommandLine {
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The commands with their options, in the order the help lists them:
  // create, add, change and delete; list, show and find; import; export;
  // check, rebuild and info.
  void AddChangeCommands();
  void AddReadingCommands();
  void AddImportCommand();
  void AddExportCommand();
  void AddUpkeepCommands();

  // The help text of command ("" for the overview with examples and exit codes).
  static std::string Help(const std::string& command);

  CLI::App app;
  std::string directory;

  CLI::App* help = nullptr;
  std::string help_topic;
  CLI::App* create = nullptr;
  CLI::App* add = nullptr;
  FieldOptions add_fields;
  CLI::App* change = nullptr;
  uint32_t change_recno = 0;
  FieldOptions change_fields;
  CLI::App* del = nullptr;
  uint32_t delete_recno = 0;
  CLI::App* list = nullptr;
  std::string list_order = "key";
  std::string format = "table";  // --format of list, show, find, check, info
  CLI::App* show = nullptr;
  std::vector<uint32_t> show_recnos;
  CLI::App* find = nullptr;
  FieldOptions find_fields;
  std::string find_any;
  bool find_prefix = false;
  std::string find_order = "key";
  CLI::App* import = nullptr;
  std::string import_path;
  ImportOptions import_options;
  std::string import_encoding = "utf-8";
  std::string import_delimiter;
  std::vector<std::string> import_columns;
  CLI::App* exp = nullptr;
  std::string export_order = "key";
  std::string export_format = "csv";
  bool excel = false;
  CLI::App* check = nullptr;
  bool repair = false;
  bool overwrite_backup = false;
  CLI::App* rebuild = nullptr;
  CLI::App* info = nullptr;
  CLI::App* completion = nullptr;
  std::string completion_shell;
};

}  // namespace kostep::tools
