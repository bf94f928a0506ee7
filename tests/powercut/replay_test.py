#!/usr/bin/python3
"""The crash states that replay.py builds from a write log, on a small made-up log."""
import os
import random
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay  # noqa: E402

SECTOR = 512
FLUSH, DISCARD, MARK = replay.FLUSH, replay.DISCARD, replay.MARK

# (flags, first sector, sectors, data byte or mark)
LOG = [
    (0, 10, 1, b"a"),
    (MARK, 0, 0, "copy"),
    (0, 11, 2, b"b"),
    (DISCARD, 20, 4, None),
    (FLUSH, 0, 0, None),
    (MARK, 0, 0, "swap,_clean-up"),
    (0, 30, 1, b"c"),
    (0, 31, 1, b"d"),
    (MARK, 0, 0, "dm-log-writes-end"),
]


def written_log(path):
    """LOG in dm-log-writes' format: a header sector, then per entry a sector with its
    head (a mark's text inside it) followed by its data."""
    with open(path, "wb") as log:
        log.write(struct.pack("<QQQI", replay.MAGIC, 1, len(LOG), SECTOR).ljust(SECTOR, b"\0"))
        for flags, sector, sectors, content in LOG:
            text = content.encode() if flags & MARK else b""
            log.write((struct.pack("<QQQQ", sector, sectors, flags, len(text)) + text).ljust(SECTOR, b"\0"))
            if not flags & (MARK | DISCARD) and sectors:
                log.write(content * (sectors * SECTOR))


class States(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "log")
        written_log(self.path)
        self.entries, sector_size = replay.read_log(self.path)
        self.assertEqual(sector_size, SECTOR)

    def test_the_log_is_read_with_each_write_pointing_at_its_own_data(self):
        self.assertEqual(len(self.entries), len(LOG))
        with open(self.path, "rb") as log:
            for (flags, sector, sectors, content), entry in zip(LOG, self.entries):
                self.assertEqual(entry[:3], (flags, sector, sectors))
                if flags & MARK:
                    self.assertEqual(entry[4].rstrip("\0"), content)
                elif content is None:
                    self.assertIsNone(entry[3])
                else:
                    log.seek(entry[3])
                    self.assertEqual(log.read(sectors * SECTOR), content * (sectors * SECTOR))

    def test_every_flush_prefix_and_every_reordering_before_it_is_a_state(self):
        states = list(replay.states_of(self.entries, 100, random.Random(1)))
        # (stage, prefix, the data or discards written over it)
        expected = [("copy", 0, subset) for subset in (["a"], ["b"], ["a", "b"], [20], ["a", 20], ["b", 20])]
        expected += [("copy", 4, [])]
        # After the flush its own entry is part of every prefix; the log's end mark names
        # no stage.
        expected += [("swap, clean-up", 5, ["c"]), ("swap, clean-up", 5, ["d"]), ("swap, clean-up", 9, [])]

        def shown(entry):
            return entry[1] if entry[0] & DISCARD else LOG[self.entries.index(entry)][3].decode()

        self.assertEqual(sorted((stage, prefix, sorted(map(str, map(shown, subset))))
                                for _, stage, prefix, subset in states),
                         sorted((stage, prefix, sorted(map(str, subset))) for stage, prefix, subset in expected))
        prefixes = [prefix for _, _, prefix, _ in states]
        self.assertEqual(prefixes, sorted(prefixes), "the replay only ever writes forward")
        for _, _, prefix, subset in states:
            for entry in subset:
                self.assertGreaterEqual(self.entries.index(entry), prefix)
                self.assertFalse(entry[0] & (MARK | FLUSH))

    def test_drawn_subsets_are_distinct_proper_and_non_empty(self):
        for count, wanted in ((3, 2), (12, 50), (70, 20)):
            with self.subTest(count=count, wanted=wanted):
                drawn = replay.subsets_of(count, wanted, random.Random(7))
                self.assertEqual(len(drawn), wanted)
                self.assertEqual(len({tuple(subset) for subset in drawn}), wanted)
                for subset in drawn:
                    self.assertTrue(0 < len(subset) < count)


if __name__ == "__main__":
    unittest.main()
