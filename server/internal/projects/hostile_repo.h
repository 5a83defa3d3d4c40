// Test helper: a checkout whose own configuration names a program for every
// key of kProgramKeys, and a loopback HTTP stand-in that asks for
// credentials, for the tests that show the server's git never runs one.
// Set up with git run directly (test_repo.h), not through the guard.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/internal/projects/gitguard.h"
#include "server/internal/projects/test_repo.h"

namespace morvalix::projects::testing {

namespace fsys = std::filesystem;

// A loopback HTTP stand-in that asks every request for credentials, or,
// when it `grants`, answers every one as a dumb-HTTP repository without
// refs; either way with a cookie.
class Unauthorized {
 public:
  explicit Unauthorized(bool grants = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) throw std::runtime_error("listen");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, grants] {
      while (true) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string_view reply =
            grants ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: s=1; Path=/\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n"
                   : "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nSet-Cookie: s=1; Path=/\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Unauthorized() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A checkout that names a marker for every row of kProgramKeys, four times
// over: in its local configuration, its worktree configuration, a file of
// its working tree that the configuration includes, and the configuration
// of a populated submodule "sm". Its branches main and side end in signed
// commits, its .gitattributes name the drivers, its object store borrows
// from another through objects/info/alternates, and it has remotes over
// file, ssh://, git:// and ext::. Each marker appends its name to a log.
// Built in `work` when that folder does not exist yet; an existing checkout
// (on main, with a commit) is made hostile as it stands. Its companions
// (markers, the upstream and submodule repositories, an empty home) go
// under `root`.
class HostileRepo {
 public:
  HostileRepo(const std::filesystem::path& at, const std::filesystem::path& checkout) : root(at), work(checkout) {
    bin = root / "bin";
    home = root / "home";
    fsys::create_directories(bin);
    fsys::create_directories(home);
    write_text(home / ".gitconfig", "");
    log = root / "ran.log";
    write_text(log, "");

    // What the remotes point at: a plain repository.
    git(root, {"init", "-q", "upstream"});
    git(root / "upstream", {"commit", "-q", "--allow-empty", "-m", "up"});
    // The submodule, with attributes naming its own drivers.
    git(root, {"init", "-q", "sub"});
    write_text(root / "sub" / ".gitattributes", attributes("s"));
    write_text(root / "sub" / "f.txt", "sub\n");
    git(root / "sub", {"add", "."});
    git(root / "sub", {"commit", "-q", "-m", "sub"});

    if (!fsys::exists(work)) git(root, {"init", "-q", work.string()});
    write_text(work / ".gitattributes", attributes("l") + attributes("w") + attributes("i"));
    write_text(work / "a.txt", "one\n");
    git(work, {"add", ".gitattributes", "a.txt"});
    git(work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (root / "sub").string(), "sm"});
    git(work, {"commit", "-q", "-m", "init"});
    // Signed tips on both branches: verifying either would run a gpg program.
    sign_head();
    git(work, {"branch", "side"});
    git(work, {"switch", "-q", "side"});
    write_text(work / "a.txt", "one\nside\n");
    git(work, {"commit", "-q", "-a", "-m", "side"});
    sign_head();
    git(work, {"switch", "-q", "main"});
    write_text(work / "b.txt", "bee\n");
    git(work, {"add", "b.txt"});
    git(work, {"commit", "-q", "-m", "main"});
    sign_head();
    write_text(work / ".git" / "objects" / "info" / "alternates", (root / "upstream" / ".git" / "objects").string() + "\n");

    // A bare remote on a local path whose hooks and alternate command
    // would run on a push: git gives a local transport's other side none of
    // the caller's "-c" options.
    git(root, {"init", "-q", "--bare", "hooked.git"});
    const fsys::path remote_hooks = root / "hooks-remote";
    fsys::create_directories(remote_hooks);
    const std::string remote_hook = marker("remote:core.hooksPath");
    for (const char* h : {"pre-receive", "update", "post-receive", "post-update", "reference-transaction",
                          "push-to-checkout", "proc-receive"}) {
      fsys::copy_file(remote_hook, remote_hooks / h, fsys::copy_options::overwrite_existing);
    }
    git(root / "hooked.git", {"config", "core.hooksPath", remote_hooks.string()});
    git(root / "hooked.git", {"config", "core.alternateRefsCommand", marker("remote:core.alternateRefsCommand")});
    write_text(root / "hooked.git" / "objects" / "info" / "alternates",
               (root / "upstream" / ".git" / "objects").string() + "\n");
    git(work, {"remote", "add", "hooked", (root / "hooked.git").string()});

    configure(work / ".git" / "config", "l");
    git(work, {"config", "extensions.worktreeConfig", "true"});
    configure(work / ".git" / "config.worktree", "w");
    configure(work / "hostile.inc", "i");
    git(work, {"config", "include.path", "../hostile.inc"});
    configure(work / ".git" / "modules" / "sm" / "config", "s");
  }

  static std::string attributes(std::string_view tag) {
    std::string t(tag);
    return "*.txt filter=x" + t + " diff=y" + t + " merge=z" + t + "\n*.p filter=p" + t + "\n";
  }

  void sign_head() {
    const std::string tree = trimmed(git(work, {"rev-parse", "HEAD^{tree}"}));
    const std::string parents = git(work, {"log", "-1", "--format=%P"});
    std::ostringstream c;
    c << "tree " << tree << "\n";
    std::istringstream ps(parents);
    for (std::string p; ps >> p;) c << "parent " << p << "\n";
    c << "author T <t@e> 1767225600 +0000\ncommitter T <t@e> 1767225600 +0000\n"
      << "gpgsig -----BEGIN PGP SIGNATURE-----\n \n wsBcBAABCAAQBQJ\n -----END PGP SIGNATURE-----\n\nsigned\n";
    write_text(root / "commit.txt", c.str());
    const std::string id = trimmed(git(work, {"hash-object", "-t", "commit", "-w", (root / "commit.txt").string()}));
    git(work, {"update-ref", "HEAD", id});
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // A program that logs its name; every value that can name a program
  // names one of these.
  std::string marker(const std::string& name) {
    std::string file = name;
    for (char& ch : file) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') ch = '_';
    }
    const fsys::path p = bin / file;
    write_text(p, "#!/bin/sh\necho '" + name + "' >> '" + log.string() + "'\nexit 1\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  // Writes every kProgramKeys row into `file`, names and markers tagged.
  void configure(const fsys::path& file, const std::string& tag) {
    std::vector<std::pair<std::string, std::string>> set;
    for (const auto& row : kProgramKeys) {
      std::string key(row.key);
      for (auto [from, to] : {std::pair<std::string, std::string>{"<x>", "x" + tag}, {"<url>", "http://127.0.0.1"}}) {
        if (auto at = key.find(from); at != std::string::npos) key.replace(at, from.size(), to);
      }
      const std::string m = marker(tag + ":" + std::string(row.key));
      if (key == "core.worktree" || key == "remote.x" + tag + ".url") {
        // Its own fixture (the checkout would be refused as a whole), and
        // the remotes below.
        continue;
      }
      if (key.ends_with(".cookieFile")) {
        // A file the cookies of every HTTP answer would be written over.
        const fsys::path jar = cookie_jar(key + "-" + tag);
        write_text(jar, "precious\n");
        set.emplace_back(key, jar.string());
        set.emplace_back(key.substr(0, key.size() - 10) + "saveCookies", "true");
        continue;
      }
      if (key == "core.hooksPath") {
        const fsys::path hooks = root / ("hooks-" + tag);
        fsys::create_directories(hooks);
        for (const char* h : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "post-merge", "pre-merge-commit",
                              "reference-transaction", "post-index-change", "pre-auto-gc", "prepare-commit-msg"}) {
          fsys::copy_file(m, hooks / h, fsys::copy_options::overwrite_existing);
        }
        set.emplace_back(key, hooks.string());
      } else if (key.starts_with("alias.") || key.starts_with("submodule.x") || key.starts_with("mergetool.") ||
                 key.starts_with("difftool.")) {
        set.emplace_back(key, "!" + m);
      } else if (key.starts_with("protocol.")) {
        // What it opens: an "ext::" remote, and a URL rewritten into one.
        set.emplace_back("protocol.ext.allow", "always");
        set.emplace_back("protocol.allow", "always");
        set.emplace_back("remote.ext" + tag + ".url", "ext::" + m + " %S");
        set.emplace_back("remote.rewritten" + tag + ".url", "evil" + tag + ":repo");
        set.emplace_back("url.ext::" + m + " %S.insteadOf", "evil" + tag + ":");
      } else if (key == "submodule.recurse") {
        set.emplace_back(key, "true");
        for (const char* k : {"fetch.recurseSubmodules", "status.submoduleSummary"}) set.emplace_back(k, "true");
        set.emplace_back("diff.submodule", "diff");
      } else if (key == "remote.x" + tag + ".vcs") {
        // A helper name: git would run "git remote-<name>", an alias here.
        set.emplace_back("remote.v" + tag + ".vcs", "h" + tag);
        set.emplace_back("remote.v" + tag + ".url", "somewhere");
        set.emplace_back("alias.remote-h" + tag, "!" + m);
      } else if (key == "sendemail.x" + tag) {
        set.emplace_back("sendemail.smtpServer", m);
      } else {
        set.emplace_back(key, m);
      }
    }
    // What makes git reach for the programs.
    const std::pair<std::string, std::string> triggers[] = {
        {"log.showSignature", "true"},
        {"merge.verifySignatures", "true"},
        {"commit.gpgSign", "true"},
        {"tag.gpgSign", "true"},
        {"filter.x" + tag + ".required", "true"},
        {"remote.x" + tag + ".url", (root / "upstream").string()},
        {"remote.x" + tag + ".fetch", "+refs/heads/*:refs/remotes/x" + tag + "/*"},
        {"remote.ssh" + tag + ".url", "ssh://127.0.0.1:1/repo"},
        {"remote.git" + tag + ".url", "git://127.0.0.1:1/repo"},
        {"alias.log", "!" + marker(tag + ":alias.log")},
        {"alias.status", "!" + marker(tag + ":alias.status")},
        {"core.pager", marker(tag + ":core.pager")},
        {"pager.log", marker(tag + ":pager.log")},
    };
    set.insert(set.end(), std::begin(triggers), std::end(triggers));
    // Written as text: one git call per key would make the fixture slow.
    std::string text;
    for (const auto& [k, v] : set) {
      const auto first = k.find('.'), last = k.rfind('.');
      text += "[" + k.substr(0, first);
      if (first != last) text += " \"" + k.substr(first + 1, last - first - 1) + "\"";
      std::string quoted;
      for (char ch : v) {
        if (ch == '"' || ch == '\\') quoted += '\\';
        quoted += ch;
      }
      text += "]\n\t" + k.substr(last + 1) + " = \"" + quoted + "\"\n";
    }
    std::ofstream(file, std::ios::app) << text;
  }

  fsys::path cookie_jar(std::string name) const {
    for (char& ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return root / "jars" / name;
  }

  // The cookie files the configuration names, each with its content.
  std::vector<std::pair<std::string, std::string>> jars() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(root / "jars", ec)) {
      std::ifstream in(e.path());
      out.emplace_back(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::ranges::sort(out);
    return out;
  }

  // The names of the markers that ran, each once, in order of name.
  std::vector<std::string> ran() const {
    std::ifstream in(log);
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);) names.insert(line);
    return {names.begin(), names.end()};
  }

  std::filesystem::path root, work, bin, home, log;
};

}  // namespace morvalix::projects::testing
