#include "sim/app/snapshots.h"

#include <cstdio>
#include <cstdlib>

#include "sim/app/options.h"
#include "sim/app/panel_output.h"

namespace app {

struct Snapshots::Shot {
  std::string path;
  std::FILE* f = nullptr;
  ~Shot() {
    if (f) std::fclose(f);
  }
};

Snapshots::Snapshots(const std::vector<std::string>& specs, sim::Board& board, const sim::Ssd1963& panel) {
  for (const auto& spec : specs) {
    auto colon = spec.find(':');
    char* end = nullptr;
    std::string ms = spec.substr(0, colon);
    double at = std::strtod(ms.c_str(), &end);
    if (colon == std::string::npos || ms.empty() || *end != '\0' || !(at >= 0) || colon + 1 == spec.size())
      throw UsageError("--snapshot needs MS:FILE.png, e.g. 4400:screen.png, not '" + spec + "'");
    auto shot = std::make_unique<Shot>();
    shot->path = spec.substr(colon + 1);
    shot->f = std::fopen(shot->path.c_str(), "wb");
    if (!shot->f) throw UsageError("cannot write panel picture '" + shot->path + "'");
    Shot* s = shot.get();
    board.events().schedule(sim::Femtos(at * double(sim::kFsPerMilli)), [this, s, &panel] {
      bool written = writePanelPng(panel, s->f);
      std::fclose(s->f);
      s->f = nullptr;
      if (!written && failed_.empty()) failed_ = s->path;
    });
    shots_.push_back(std::move(shot));
  }
}

Snapshots::~Snapshots() = default;

}  // namespace app
