#pragma once
// A fresh simulated board per test, current for the firmware's register accesses, with the
// firmware's vector table attached.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/firmware.h"
#include "sim/board/stm32f407.h"

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { makeBoard({}); }

  void makeBoard(const sim::BoardConfig& config) {
    board_.reset();
    board_ = std::make_unique<sim::Stm32f407Board>(config);
    board_->makeCurrent();
    app::attachFirmware(*board_);
    accesses_.clear();
    board_->observe([this](const sim::Access& a) {
      if (recording_) accesses_.push_back(a);
    });
  }
  sim::Stm32f407Board& board() { return *board_; }

  // Accesses seen while recording is on, in order.
  void record(bool on = true) { recording_ = on; }
  const std::vector<sim::Access>& accesses() const { return accesses_; }
  void clearAccesses() { accesses_.clear(); }
  size_t count(uint32_t addr, bool write) const {
    size_t n = 0;
    for (const auto& a : accesses_) n += a.addr == addr && a.write == write;
    return n;
  }

 private:
  std::unique_ptr<sim::Stm32f407Board> board_;
  std::vector<sim::Access> accesses_;
  bool recording_ = true;
};
