// Shell completion for bbsfile, generated from the command definitions:
// the commands, their options, the values an option takes (the choices of
// its check, a file or a directory) and whether a command takes a file.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kostep::tools {

// One option or argument of a command as completion sees it.
struct CompletionOption {
  std::vector<std::string> names;  // "-C", "--directory"; empty for an argument
  std::string description;
  bool takes_value = false;
  std::vector<std::string> choices;  // the values it accepts, when a fixed few
  bool file = false;                 // the value is a file name
  bool directory = false;            // the value is a directory name
};

struct CompletionCommand {
  std::string name;  // "" for the options before the command
  std::string description;
  std::vector<CompletionOption> options;
  std::vector<CompletionOption> arguments;  // in order
};

// The commands of app (those the help shows) and the options before them.
std::vector<CompletionCommand> CompletionModel(const CLI::App& app);

// The completion script for shell "bash", "zsh" or "fish".
std::string CompletionScript(const CLI::App& app, std::string_view shell);

}  // namespace kostep::tools
