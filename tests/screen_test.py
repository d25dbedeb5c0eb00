#!/usr/bin/python3
"""The screen that the tour and the trace draw each terminal's output on:
it must show a stream of bytes as a terminal of that width does."""

import unittest

from show.screen import Screen

# (what, width, bytes, finished rows, the unfinished one)
CASES = [
    ("tabs to the next multiple of 8", 80, b"a\tb\tc\r\n", ["a       b       c"], ""),
    ("a tab at the last tab stop stays in the row", 10, b"abcdefgh\tx\r\n", ["abcdefgh x"], ""),
    ("a line longer than the width goes on in the next row", 5, b"abcdefg\r\n", ["abcde", "fg"], ""),
    ("a line of exactly the width makes one row", 5, b"abcde\r\nf", ["abcde"], "f"),
    ("a prompt is an unfinished row", 80, b"tom : ", [], "tom : "),
    ("what is typed is echoed after it", 80, b"tom : hi\r\n", ["tom : hi"], ""),
    ("a carriage return writes over the row", 80, b"abc\rX\r\n", ["Xbc"], ""),
    ("a backspace moves back", 80, b"ab\b\bX\r\n", ["Xb"], ""),
    ("a bare line feed ends the row", 80, b"a\nb\n", ["a", "b"], ""),
    ("UTF-8 split between reads", 80, "é\r\n".encode()[:1], [], ""),
]


class ScreenTest(unittest.TestCase):
    def test_cases(self):
        for what, width, data, rows, partial in CASES:
            with self.subTest(what):
                screen = Screen(width).feed(data)
                self.assertEqual([text for _, text in screen.rows], rows)
                self.assertEqual(screen.partial(), partial)

    def test_utf8_in_pieces(self):
        data = "é!\r\n".encode()
        screen = Screen(80)
        for k in range(len(data)):
            screen.feed(data[k:k + 1])
        self.assertEqual([text for _, text in screen.rows], ["é!"])

    def test_a_key_shown_where_pressed_ends_its_row(self):
        screen = Screen(80).feed(b"Alarm\r\n")
        screen.key("^D")
        screen.feed(b"fgets failed\r\n")
        self.assertEqual([text for _, text in screen.rows], ["Alarm", "^D", "fgets failed"])

    def test_a_last_line_without_its_end_is_marked(self):
        for data, keys, row in ((b"ef cd ab ", (), "ef cd ab %"), (b"value :^C", ("^C",), "value :^C"),
                                (b"done\r\n", (), None)):
            with self.subTest(data=data):
                screen = Screen(80).feed(b"x\r\n" + data)
                screen.finish(mark=True, keys=keys)
                self.assertEqual(screen.rows[-1][1], row or "done")

    def test_wrapping_is_noted(self):
        self.assertTrue(Screen(5).feed(b"abcdefg\r\n").wrapped)
        self.assertFalse(Screen(5).feed(b"abcde\r\n").wrapped)

    def test_rows_keep_the_time_that_finished_them(self):
        screen = Screen(80).feed(b"one\r\ntw", 1.0).feed(b"o\r\n", 2.0)
        self.assertEqual(screen.rows, [(1.0, "one"), (2.0, "two")])


if __name__ == "__main__":
    unittest.main()
