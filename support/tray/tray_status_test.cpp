/*
 * Checks the tooltip text for every status, and that a new status cell reads Idle and that offer
 * reports whether the value it was given changed.
 */
#include "support/tray/tray_status.hpp"

#include <gtest/gtest.h>

namespace zarn::host {
namespace {

TEST(TrayStatusTest, TooltipTexts) {
  EXPECT_EQ(tray_tooltip_text(TrayStatus::Idle), "Zarn Tavrel \xE2\x80\x94 Idle");
  EXPECT_EQ(tray_tooltip_text(TrayStatus::Reconnecting), "Zarn Tavrel \xE2\x80\x94 Reconnecting");
  EXPECT_EQ(tray_tooltip_text(TrayStatus::Capturing), "Zarn Tavrel \xE2\x80\x94 Capturing");
  EXPECT_EQ(tray_tooltip_text(TrayStatus::PausedByTamsel),
            "Zarn Tavrel \xE2\x80\x94 Paused by Tamsel");
  EXPECT_EQ(tray_tooltip_text(TrayStatus::Stopped), "Zarn Tavrel \xE2\x80\x94 Stopped");
}

TEST(TrayStatusTest, TheCellStartsIdleAndKeepsOnlyChanges) {
  TrayStatusCell cell = make_tray_status_cell();
  EXPECT_EQ(cell.reader.read(), TrayStatus::Idle);
  // Offering the value the cell already holds returns false; only a different value is accepted
  // and becomes visible to the reader.
  EXPECT_FALSE(cell.sender.offer(TrayStatus::Idle));
  EXPECT_TRUE(cell.sender.offer(TrayStatus::Capturing));
  EXPECT_EQ(cell.reader.read(), TrayStatus::Capturing);
}

}  // namespace
}  // namespace zarn::host
