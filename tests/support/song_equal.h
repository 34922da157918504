// One equality check for whole songs: every property, map entry, track, stream, event,
// system-exclusive bank and bag, compared member by member. The result names the first
// difference it meets ("track 3 (index 1) > stream 0 > event 17: velocity: expected 64,
// actual 65").
//
// Bags are matched by name, since a bag set's order depends on the order of addition. The
// now-changed flag, which the transport clears, is not compared.
#pragma once
#include <gtest/gtest.h>

class CSeq;

::testing::AssertionResult SongsEqual(const CSeq& expected, const CSeq& actual);
