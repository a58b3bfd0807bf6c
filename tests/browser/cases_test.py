#!/usr/bin/env python3
"""The case table refuses a row whose expectation its run cannot show: a
live expectation needs live rounds to check, and live rounds need a live
expectation, or they would raise flags that nothing judges."""

import unittest

import cases


class CaseTableTest(unittest.TestCase):
    def test_rows_that_cannot_show_their_expectation_are_refused(self):
        bad_rows = [
            ("live without rounds", dict(expect=cases.LIVE)),
            ("rounds without a live expectation",
             dict(expect=cases.ANSWERED, live_rounds=2)),
            ("a platform's live exception without rounds",
             dict(expect=cases.UNTOUCHED,
                  expect_on=(("linux", cases.LIVE_UNANSWERED),))),
            ("an unknown expectation", dict(expect="answered-twice")),
        ]
        for name, fields in bad_rows:
            with self.subTest(name), self.assertRaises(ValueError):
                cases.Case("bad", name, cases.RAISED, **fields)

    def test_a_platforms_exception_is_its_own(self):
        case = cases.BY_NAME["raised-while-running"]
        self.assertEqual(cases.LIVE_UNANSWERED, case.expectation("linux"))
        self.assertEqual(cases.LIVE, case.expectation("wine"))


if __name__ == "__main__":
    unittest.main()
