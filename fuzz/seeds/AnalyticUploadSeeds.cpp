// Seeds of the analytic upload target: queue folders as a card leaves them
// (the cases of the issue: a link loop, a pipe, a marker that cannot be made,
// links out of the root and to folders, with good files behind them) and the
// server's answers, in the target's layout. Nothing in the program writes
// queue files; their bytes here are small container-like blobs.
#include <string>

#include "FuzzSeeds.h"

namespace {

// Target's kinds and answers (see AnalyticUpload_fuzz.cpp).
enum { Plain, WithMeta, PipeMeta, LinkMeta, FolderAtSent, LinkAtFailed, MarkedSent, MarkedFailed, LinkOutside,
       LinkInside, LinkLoop, Dangling, Pipe, Folder };
enum { A200, A201, A400, A413, A507, AKey, AStale, A401, AExists, ANoAccess, A409, A500, ADrop, AGarbage };

struct Card {
  std::string entries;
  int count = 0;
  Card& Add(int kind, int name, const std::string& content = "") {
    entries.push_back((char)kind);
    entries.push_back((char)name);
    entries.push_back((char)content.size());
    entries += content;
    count++;
    return *this;
  }
  std::string With(const std::string& answers) const { return std::string(1, (char)count) + entries + answers; }
};

std::string Answers(std::initializer_list<int> list) {
  std::string out;
  for (int a : list) out.push_back((char)a);
  return out;
}

void Write() {
  const std::string zac = std::string("ZAC\x01\x00\x10", 6) + "hourly-2026";
  Card plain;
  plain.Add(Plain, 1, zac).Add(WithMeta, 0, zac + "m").Add(Plain, 2, "");
  fuzz::WriteSeed("AnalyticUpload", "plain-queue", plain.With(""));

  Card issue;
  issue.Add(LinkLoop, 0).Add(Pipe, 1).Add(FolderAtSent, 2, zac).Add(PipeMeta, 3, zac).Add(Plain, 4, zac)
      .Add(Plain, 5, zac + "2");
  fuzz::WriteSeed("AnalyticUpload", "bad-head", issue.With(""));

  Card links;
  links.Add(LinkOutside, 0).Add(LinkInside, 1).Add(Dangling, 2).Add(Folder, 3).Add(LinkMeta, 4, zac)
      .Add(LinkAtFailed, 5, zac).Add(Plain, 6, zac);
  fuzz::WriteSeed("AnalyticUpload", "links-and-folders", links.With(Answers({A200, A400, A200})));

  Card marked;
  for (int i = 0; i < 10; i++) marked.Add(FolderAtSent, i, zac);
  marked.Add(MarkedSent, 10, zac).Add(MarkedFailed, 11, zac).Add(Plain, 12, zac).Add(Plain, 16, zac)
      .Add(Plain, 17, zac).Add(Plain, 18, zac).Add(Plain, 19, zac);
  fuzz::WriteSeed("AnalyticUpload", "many-unmarkable", marked.With(""));

  Card answers;
  answers.Add(Plain, 0, zac).Add(WithMeta, 1, zac).Add(Plain, 2, zac).Add(FolderAtSent, 3, zac).Add(Plain, 4, zac);
  fuzz::WriteSeed("AnalyticUpload", "server-answers",
                  answers.With(Answers({A200, AKey, A201, AStale, AExists, A500, ADrop, AGarbage, ANoAccess, A200,
                                        A401, A409, A413, A507, A400})));
}

fuzz::SeedRegistration registration(Write);

}  // namespace
