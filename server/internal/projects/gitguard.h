// The one git runner for folders the server does not own: a user's checkout,
// a worktree of one, a folder typed into the project dialog. Such a
// repository's own configuration (.git/config, its worktree config and what
// they include) can name programs that git runs while it works. Anyone who
// could write into that folder could then run code as the server. Every git
// call the server makes goes through RunGuardedGit, which keeps all of them
// from running; the user's own global and system configuration still
// applies, except that the server never signs or checks signatures (a
// passphrase prompt would stall the call).
//
// Stateless; synchronous (call it from the blocking pool). Each call runs
// `git config --list` once to read the repository's keys (once more for
// each submodule's own file: git run inside a submodule reads those), then
// the command.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/projects/exec.h"

namespace morvalix::projects {

// A checkout whose core.worktree or ".git" file points git outside it.
inline constexpr Sentinel ErrOutsideTree{"git work tree outside the folder not allowed"};

// How the guard keeps a key's program from running.
enum class Guard {
  kFixed,        // a "-c" option after every other source of configuration
  kEnvironment,  // an environment entry, which git reads before the key
  kListing,      // a repository value is replaced by the user's or an inert one
  kFlags,        // switched off on the command line of the subcommands reaching it
  kNotRun,       // read only by subcommands or options the server never uses
  kUserOnly,     // git itself reads it only from the user's own files
  kRefused,      // the call is refused before git runs
};

struct ProgramKey {
  std::string_view key;  // "<x>" stands for a name the configuration chooses
  Guard guard;
  std::string_view how;
};

// Every configuration key from which git 2.39 starts a program, or through
// which it writes outside the checkout. A listing
// value is the repository's (local or worktree scope, with the files those
// include); "the user's" is the last global or system value of the same key.
inline constexpr ProgramKey kProgramKeys[] = {
    {"core.hooksPath", Guard::kFixed, "/dev/null: no hook runs, from .git/hooks or a template either"},
    {"core.fsmonitor", Guard::kFixed, "false"},
    {"gpg.program", Guard::kFixed,
     "empty, like the other four gpg programs, so nothing can start; log.showSignature, merge.verifySignatures "
     "and commit/tag/push.gpgSign are false as well"},
    {"gpg.openpgp.program", Guard::kFixed, "empty"},
    {"gpg.x509.program", Guard::kFixed, "empty"},
    {"gpg.ssh.program", Guard::kFixed, "empty"},
    {"gpg.ssh.defaultKeyCommand", Guard::kFixed, "empty"},
    {"submodule.recurse", Guard::kFixed,
     "false, with fetch.recurseSubmodules=false, push.recurseSubmodules=no, status.submoduleSummary=false, "
     "diff.submodule=short and diff.ignoreSubmodules=dirty: git started inside a submodule reads the "
     "submodule's own configuration"},
    {"protocol.<x>.allow", Guard::kFixed,
     "protocol.allow=never, always for file, git, http, https and ssh, never for ext; a repository's value for "
     "another protocol becomes never, so no \"ext::\" command or \"<x>::\" helper (url.<base>.insteadOf "
     "included) runs"},
    {"core.editor", Guard::kEnvironment, "GIT_EDITOR=:"},
    {"sequence.editor", Guard::kEnvironment, "GIT_SEQUENCE_EDITOR=:"},
    {"core.askPass", Guard::kEnvironment, "GIT_ASKPASS= (empty), and GIT_TERMINAL_PROMPT=0"},
    {"core.pager", Guard::kEnvironment, "GIT_PAGER=cat; pager.<cmd> too: the output is never a terminal"},
    {"core.gitProxy", Guard::kEnvironment, "GIT_PROXY_COMMAND= (empty) outranks every value"},
    {"core.sshCommand", Guard::kEnvironment,
     "GIT_SSH_COMMAND from the user's value; without one a repository value becomes ssh"},
    {"filter.<x>.clean", Guard::kListing, "the user's or empty (no filter); likewise smudge and process"},
    {"filter.<x>.smudge", Guard::kListing, "the user's or empty"},
    {"filter.<x>.process", Guard::kListing, "the user's or empty"},
    {"merge.<x>.driver", Guard::kListing, "the user's or git's own merge-file"},
    {"credential.helper", Guard::kListing,
     "an empty value resets the list, the user's helpers (credential.<url>.helper too) follow"},
    {"credential.<url>.helper", Guard::kListing, "reset with credential.helper"},
    {"remote.<x>.uploadpack", Guard::kFlags,
     "git keeps the first value it reads, the repository's: fetch and pull get --upload-pack=git-upload-pack "
     "when the repository names one (a partial clone's lazy fetch would still use it)"},
    {"remote.<x>.receivepack", Guard::kFlags,
     "as uploadpack: push gets --receive-pack=git-receive-pack when the repository names one"},
    {"remote.<x>.vcs", Guard::kListing, "the user's or empty; protocol.allow refuses a helper either way"},
    {"core.alternateRefsCommand", Guard::kListing, "the user's or git's own for-each-ref of the alternate"},
    {"trailer.<x>.command", Guard::kListing, "the user's or empty"},
    {"trailer.<x>.cmd", Guard::kListing, "the user's or empty"},
    {"alias.<x>", Guard::kListing,
     "the user's or empty (an empty alias is refused); only built-in subcommands are allowed at all"},
    {"diff.<x>.command", Guard::kFlags,
     "--no-ext-diff on diff, diff-tree, log and show (git has no value meaning none); a repository value becomes the "
     "user's when there is one"},
    {"diff.external", Guard::kFlags, "as diff.<x>.command"},
    {"diff.<x>.textconv", Guard::kFlags, "--no-textconv on diff, diff-tree, log and show; the user's value as above"},
    {"uploadpack.packObjectsHook", Guard::kUserOnly, "git ignores a repository's value"},
    {"submodule.<x>.update", Guard::kNotRun, "\"!command\": only git submodule update"},
    {"mergetool.<x>.cmd", Guard::kNotRun, "difftool, mergetool: not allowed subcommands"},
    {"difftool.<x>.cmd", Guard::kNotRun, "not an allowed subcommand"},
    {"sendemail.<x>", Guard::kNotRun, "send-email (its smtpServer, aliases and validate hook)"},
    {"imap.tunnel", Guard::kNotRun, "imap-send"},
    {"web.browser", Guard::kNotRun, "browser.<x>.cmd, man.<x>.cmd, instaweb: help, web--browse, instaweb"},
    {"guitool.<x>.cmd", Guard::kNotRun, "git gui"},
    {"interactive.diffFilter", Guard::kNotRun, "add -p, never run"},
    {"http.cookieFile", Guard::kFixed,
     "empty, and http.saveCookies=false: git would read the file and, on every HTTP request, write its cookies "
     "over it"},
    {"http.<url>.cookieFile", Guard::kListing,
     "the user's or empty, and a repository's http.<url>.saveCookies the user's or false: the URL's own key "
     "outranks the plain one"},
    {"core.worktree", Guard::kRefused,
     "unless it is the checkout's own top folder; a \".git\" file naming a git folder outside the checkout is "
     "refused too (a linked worktree that names the checkout back and a submodule's folder in .git/modules "
     "excepted): a switch or reset would write there, a commit take its files from there"},
    {"remote.<x>.url", Guard::kFlags,
     "a local path or file:// URL (after url.<base>.insteadOf): git gives the other side none of the \"-c\" "
     "options, so push gets --receive-pack and fetch and pull --upload-pack with \"git -c core.hooksPath=/dev/null "
     "-c core.alternateRefsCommand= -c core.fsmonitor=false -c receive.autogc=false\" before the program: no hook "
     "or alternate command of that repository runs"},
};

struct GitCall {
  std::string folder;  // git -C folder; must not be empty
  // Global options first ("-c name=value", "--git-dir=...", "--work-tree=...",
  // "--no-optional-locks", "--literal-pathspecs" only), then the subcommand
  // and its arguments.
  std::vector<std::string> args;
  // "NAME=value" entries added to git's environment; each replaces the
  // guard's own entry of that name (the caller is the server itself).
  std::vector<std::string> extra_env;
  // The bound of standard output of each program the call runs, and what
  // passing it does (ExecRequest::max_out, past_max).
  std::size_t max_out = 0;
  PastMax past_max = PastMax::drop;
};

// Runs the call with the guard of kProgramKeys. The environment is the
// server's without inherited GIT_* variables (they could point git at
// another repository or inject configuration). A subcommand outside the
// server's own list fails with "git subcommand not allowed" before anything
// runs; a failed configuration listing fails the call the same way a failed
// command does.
ExecResult RunGuardedGit(std::stop_token stop, std::chrono::nanoseconds limit, const GitCall& call);

// The guard's pieces, exposed for tests: the environment entries that
// replace the repository's program keys in `listing`: entries of a scope
// ("global", "system", "command", or the repository's: "local", "worktree",
// "submodule"), NUL, the key, LF and the value, NUL.
std::vector<std::string> NeutralisingEnv(std::string_view listing);

}  // namespace morvalix::projects
