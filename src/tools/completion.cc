// Shell completion scripts for bash, zsh and fish, written from the CLI11
// definitions of the commands, so that they never fall behind them.
#include "tools/completion.h"

#include <sstream>

namespace kostep::tools {
namespace {

// The choices of an option whose check names a set ("TEXT:{key,record}").
std::vector<std::string> ChoicesOf(const std::string& type_name) {
  // Both searches may fail without harm: with no opening brace, the second search starts past the
  // end and finds nothing too, so a plain type name such as TEXT gives an empty list, which
  // callers read as no fixed choices.
  std::vector<std::string> out;
  const size_t open = type_name.find('{');
  const size_t close = type_name.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return out;
  std::string item;
  // For TEXT:{key,record} the braces stand at 5 and 16, so the 10 characters key,record are
  // walked: the comma stores key and the end of the text leaves record in item.
  for (char c : type_name.substr(open + 1, close - open - 1)) {
    if (c == ',') {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  // The last choice has no comma after it, so it is stored here. Empty braces leave item empty and
  // add nothing.
  if (!item.empty()) out.push_back(item);
  return out;
}

// Turns a parser option into the form the three script writers share. CLI11 keeps names without
// their dashes, so they are put back here; a purely positional argument ends up with no names.
CompletionOption OptionOf(const CLI::Option& o) {
  CompletionOption c;
  for (const std::string& s : o.get_snames()) c.names.push_back("-" + s);
  for (const std::string& l : o.get_lnames()) c.names.push_back("--" + l);
  c.description = o.get_description();
  // A flag expects no items, so its maximum is 0 and the next word is not taken as its value.
  c.takes_value = o.get_positional() || o.get_items_expected_max() > 0;
  const std::string type = o.get_type_name();
  c.choices = ChoicesOf(type);
  // Only the start of the type name counts, so an option must have a type name that begins with
  // FILE or DIR to complete paths.
  c.file = type.rfind("FILE", 0) == 0;
  c.directory = type.rfind("DIR", 0) == 0;
  return c;
}

// Sorts the options of one command into positional arguments and dashed options. An option that is
// both goes to the arguments alone, and one with no name at all is left out, so every entry in
// options has at least one name.
CompletionCommand CommandOf(const CLI::App& app, const std::string& name) {
  CompletionCommand cmd;
  cmd.name = name;
  cmd.description = app.get_description();
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional()) {
      cmd.arguments.push_back(OptionOf(*o));
    } else if (!o->get_lnames().empty() || !o->get_snames().empty()) {
      cmd.options.push_back(OptionOf(*o));
    }
  }
  return cmd;
}

// Text for one single-quoted shell word.
std::string Quoted(std::string_view s) {
  // Nothing is special inside single quotes except the quote itself, so each one closes the word,
  // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The first line of a description, without the characters zsh gives a meaning inside an option's
// help text.
std::string Plain(std::string_view s) {
  std::string out;
  // Without a line break, find gives npos and substr keeps the whole text.
  for (char c : s.substr(0, s.find('\n'))) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') c = ' ';
    if (c == '`') continue;
    out += c;
  }
  return out;
}

// The shells split the result at spaces again, so a word holding a space would be offered as two.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The names of every command; the help command completes them.
std::vector<std::string> CommandNames(const std::vector<CompletionCommand>& model) {
  std::vector<std::string> names;
  for (const CompletionCommand& c : model) {
    // The entry for bbsfile itself has an empty name and is not a command.
    if (!c.name.empty()) names.push_back(c.name);
  }
  return names;
}

// The topic of help is checked by name because its choices are the commands themselves, not a set
// on the argument. Otherwise the first argument with choices decides; an empty result sends the
// callers on to TakesFile.
std::vector<std::string> ArgumentChoices(const CompletionCommand& cmd,
                                         const std::vector<CompletionCommand>& model) {
  if (cmd.name == "help") return CommandNames(model);
  for (const CompletionOption& a : cmd.arguments) {
    if (!a.choices.empty()) return a.choices;
  }
  return {};
}

bool TakesFile(const CompletionCommand& cmd) {
  for (const CompletionOption& a : cmd.arguments) {
    if (a.file) return true;
  }
  return false;
}

// The bash "case $prev" arms for the options of cmd that take a value.
void BashValueCases(std::ostringstream& s, const CompletionCommand& cmd) {
  // Each arm returns from the shell function, so the general option and command words after the
  // case are not offered where a value belongs. All names of an option share one arm, as in
  // -o|--order). Free text returns with no suggestions.
  for (const CompletionOption& o : cmd.options) {
    if (!o.takes_value) continue;
    std::string words;
    for (const std::string& n : o.names) words += (words.empty() ? "" : "|") + n;
    s << "        " << words << ")\n";
    if (o.directory) {
      s << "          COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
    } else if (o.file) {
      s << "          COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    } else if (!o.choices.empty()) {
      s << "          COMPREPLY=($(compgen -W " << Quoted(Joined(o.choices))
        << " -- \"$cur\")); return ;;\n";
    } else {
      s << "          return ;;\n";
    }
  }
}

std::string OptionWords(const CompletionCommand& cmd) {
  std::vector<std::string> words;
  for (const CompletionOption& o : cmd.options)
    words.insert(words.end(), o.names.begin(), o.names.end());
  return Joined(words);
}

std::string Bash(const std::vector<CompletionCommand>& model) {
  // The model must not be empty: its first entry is bbsfile itself, and the loops over commands
  // therefore start at 1.
  const CompletionCommand& top = model.front();
  std::ostringstream s;
  s << "# bash completion for bbsfile (written by `bbsfile completion bash`)\n"
    << "_bbsfile() {\n"
    << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
    << "  local cmd=\"\" i\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    case \"${COMP_WORDS[i]}\" in\n";
  // The script looks for the command as the first word without a dash. A global option with a
  // value must skip one word more, or its value would be taken for the command. These arms have to
  // precede the general -*) arm, which would otherwise match first.
  for (const CompletionOption& o : top.options) {
    if (!o.takes_value) continue;
    std::string words;
    for (const std::string& n : o.names) words += (words.empty() ? "" : "|") + n;
    s << "      " << words << ") ((i++)) ;;\n";
  }
  s << "      -*) ;;\n"
    << "      *) cmd=\"${COMP_WORDS[i]}\"; break ;;\n"
    << "    esac\n"
    << "  done\n"
    << "  case \"$cmd\" in\n"
    << "    \"\")\n"
    << "      case \"$prev\" in\n";
  BashValueCases(s, top);
  s << "      esac\n"
    << "      if [[ \"$cur\" == -* ]]; then\n"
    << "        COMPREPLY=($(compgen -W " << Quoted(OptionWords(top)) << " -- \"$cur\"))\n"
    << "      else\n"
    << "        COMPREPLY=($(compgen -W " << Quoted(Joined(CommandNames(model)))
    << " -- \"$cur\"))\n"
    << "      fi ;;\n";
  for (size_t i = 1; i < model.size(); ++i) {
    const CompletionCommand& cmd = model[i];
    s << "    " << cmd.name << ")\n"
      << "      case \"$prev\" in\n";
    BashValueCases(s, cmd);
    s << "      esac\n"
      << "      if [[ \"$cur\" == -* ]]; then\n"
      << "        COMPREPLY=($(compgen -W " << Quoted(OptionWords(cmd)) << " -- \"$cur\"))\n";
    // A command with neither choices nor a file argument gets no else branch, so a word without a
    // dash completes to nothing.
    const std::vector<std::string> choices = ArgumentChoices(cmd, model);
    if (!choices.empty()) {
      s << "      else\n"
        << "        COMPREPLY=($(compgen -W " << Quoted(Joined(choices)) << " -- \"$cur\"))\n";
    } else if (TakesFile(cmd)) {
      s << "      else\n"
        << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    }
    s << "      fi ;;\n";
  }
  // The filenames setting makes bash treat the results as paths, for example adding a slash after
  // a directory.
  s << "  esac\n"
    << "}\n"
    << "complete -o filenames -F _bbsfile bbsfile\n";
  return s.str();
}

// One option as zsh's _arguments takes it: its names, help text and value.
std::string ZshOption(const CompletionOption& o) {
  std::string action;
  // A flag keeps an empty action. For free text the action is a single space, which tells zsh that
  // a value is due but cannot be completed.
  if (o.takes_value) {
    if (o.directory) {
      action = ":directory:_files -/";
    } else if (o.file) {
      action = ":file:_files";
    } else if (!o.choices.empty()) {
      action = ":value:(" + Joined(o.choices) + ")";
    } else {
      action = ":value: ";
    }
  }
  std::string line;
  // The caller wraps the result in single quotes. With several names, the quotes inside close and
  // reopen that wrapping so that zsh expands the braces: -o and --order become '(-o
  // --order)'{-o,--order}'[...]'. The list in parentheses stops zsh from offering one name after
  // the other was given.
  if (o.names.size() > 1) {
    line = "(" + Joined(o.names) + ")'{";
    for (size_t i = 0; i < o.names.size(); ++i) line += (i ? "," : "") + o.names[i];
    return line + "}'[" + Plain(o.description) + "]" + action;
  }
  return o.names.front() + "[" + Plain(o.description) + "]" + action;
}

std::string Zsh(const std::vector<CompletionCommand>& model) {
  const CompletionCommand& top = model.front();
  std::ostringstream s;
  s << "#compdef bbsfile\n"
    << "# zsh completion for bbsfile (written by `bbsfile completion zsh`)\n"
    << "_bbsfile() {\n"
    << "  local curcontext=\"$curcontext\" state line\n"
    << "  local -a commands\n"
    << "  commands=(\n";
  // _describe splits each entry at its colon, which is why Plain must take colons out of the
  // description.
  for (size_t i = 1; i < model.size(); ++i)
    s << "    " << Quoted(model[i].name + ":" + Plain(model[i].description)) << "\n";
  s << "  )\n"
    << "  _arguments -C";
  for (const CompletionOption& o : top.options) s << " \\\n    '" << ZshOption(o) << "'";
  // The double colon in the last specification narrows words to the arguments from the command on,
  // so words[1] below is the command and the inner _arguments counts from there.
  s << " \\\n    '1:command:->command' \\\n    '*::argument:->argument'\n"
    << "  case $state in\n"
    << "    command) _describe -t commands 'bbsfile command' commands ;;\n"
    << "    argument)\n"
    << "      case $words[1] in\n";
  for (size_t i = 1; i < model.size(); ++i) {
    const CompletionCommand& cmd = model[i];
    s << "        " << cmd.name << ")\n          _arguments";
    for (const CompletionOption& o : cmd.options) s << " \\\n            '" << ZshOption(o) << "'";
    // zsh numbers positional arguments from 1, in the order the command defines them.
    int n = 0;
    for (const CompletionOption& a : cmd.arguments) {
      ++n;
      std::string action = " ";
      if (cmd.name == "help") {
        action = "(" + Joined(CommandNames(model)) + ")";
      } else if (!a.choices.empty()) {
        action = "(" + Joined(a.choices) + ")";
      } else if (a.file) {
        action = "_files";
      }
      s << " \\\n            '" << n << ":" << Plain(a.description) << ":" << action << "'";
    }
    s << " ;;\n";
  }
  s << "      esac ;;\n"
    << "  esac\n"
    << "}\n"
    << "_bbsfile \"$@\"\n";
  return s.str();
}

// One fish complete line for an option, under condition.
void FishOption(std::ostringstream& s, const CompletionOption& o, const std::string& condition) {
  s << "complete -c bbsfile";
  if (!condition.empty()) s << " -n " << Quoted(condition);
  for (const std::string& n : o.names) {
    // fish takes names without dashes: --order becomes -l order and -h becomes -s h.
    if (n.rfind("--", 0) == 0) {
      s << " -l " << n.substr(2);
    } else {
      s << " -s " << n.substr(1);
    }
  }
  // -x demands a value and shuts out file names; -r -F demands one and allows them, overriding the
  // general -f at the top of the script.
  if (o.takes_value) {
    if (o.directory) {
      s << " -x -a '(__fish_complete_directories)'";
    } else if (o.file) {
      s << " -r -F";
    } else if (!o.choices.empty()) {
      s << " -x -a " << Quoted(Joined(o.choices));
    } else {
      s << " -x";
    }
  }
  s << " -d " << Quoted(Plain(o.description)) << "\n";
}

std::string Fish(const std::vector<CompletionCommand>& model) {
  std::ostringstream s;
  s << "# fish completion for bbsfile (written by `bbsfile completion fish`)\n"
    << "complete -c bbsfile -f\n";
  // The empty condition makes the global options available before and after a command.
  for (const CompletionOption& o : model.front().options) FishOption(s, o, "");
  for (size_t i = 1; i < model.size(); ++i) {
    const CompletionCommand& cmd = model[i];
    s << "complete -c bbsfile -n __fish_use_subcommand -a " << cmd.name << " -d "
      << Quoted(Plain(cmd.description)) << "\n";
    // This condition limits options and arguments to lines where the command was already typed,
    // while the command name itself is offered only until one is present.
    const std::string when = "__fish_seen_subcommand_from " + cmd.name;
    for (const CompletionOption& o : cmd.options) FishOption(s, o, when);
    const std::vector<std::string> choices = ArgumentChoices(cmd, model);
    if (!choices.empty()) {
      s << "complete -c bbsfile -n " << Quoted(when) << " -a " << Quoted(Joined(choices)) << "\n";
    } else if (TakesFile(cmd)) {
      s << "complete -c bbsfile -n " << Quoted(when) << " -F\n";
    }
  }
  return s.str();
}

}  // namespace

std::vector<CompletionCommand> CompletionModel(const CLI::App& app) {
  std::vector<CompletionCommand> model;
  // The script writers rely on this entry being first and nameless.
  model.push_back(CommandOf(app, ""));
  // The empty filter asks CLI11 for all defined subcommands; the call without an argument would
  // give only those parsed on this run.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group().empty()) continue;  // hidden
    model.push_back(CommandOf(*sub, sub->get_name()));
  }
  return model;
}

std::string CompletionScript(const CLI::App& app, std::string_view shell) {
  const std::vector<CompletionCommand> model = CompletionModel(app);
  if (shell == "bash") return Bash(model);
  if (shell == "zsh") return Zsh(model);
  if (shell == "fish") return Fish(model);
  // An unknown shell name yields an empty text and no message, so the caller has to tell it apart;
  // a known shell's script is never empty.
  return "";
}

}  // namespace kostep::tools
