#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz entries from the test fixtures.

Seeds are the first access units of the small fixtures, so each entry starts
from streams that decode. Files named seed_* are rewritten; every other file
under corpus/ (the inputs of fixed findings) is left alone.

    tests/fuzz/make_corpus.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, '..', 'fixtures')
sys.path.insert(0, FIXTURES)
from annexb import SPS, access_units, nal_units  # noqa: E402
CORPUS = os.path.join(HERE, 'corpus')


def fixture(name):
    with open(os.path.join(FIXTURES, name + '.hevc'), 'rb') as f:
        return f.read()


def first_units(name, count):
    return b''.join(access_units(fixture(name))[:count])


def sps_units(name):
    data = fixture(name)
    return [data[u.payload:u.end] for u in nal_units(data) if u.type == SPS]


# Options of the decode entry (byte 0); byte 1 is the frame-tag mask, or
# without TAGS_FROM_MASK more options.
PLANE_HEADER, TAGS_FROM_MASK, RETRY, DRAIN_HALFWAY = 1, 2, 4, 8
TWO_CORES, THROUGHPUT, NO_CALLBACK, REOPEN = 16, 32, 64, 128
LARGEST_CAPACITY, HASH_CHECK, ONE_COPY, NATIVE = 1, 2, 4, 8

DECODE_SEEDS = {
    'yuv400_2': (0, 0, first_units('yuv400', 2)),
    'bframes_5_header': (PLANE_HEADER, 0, first_units('i420_bframes', 5)),
    'bframes_5_drain_two_cores': (DRAIN_HALFWAY | TWO_CORES, 0, first_units('i420_bframes', 5)),
    'main10_2': (TWO_CORES | THROUGHPUT, 0, first_units('main10', 2)),
    'yuv422_2': (0, 0, first_units('yuv422', 2)),
    'yuv444_2_no_callback': (NO_CALLBACK, 0, first_units('yuv444', 2)),
    'window_3_mask': (TAGS_FROM_MASK, 0x05, first_units('window_left_top', 3)),
    'params_only': (0, 0, fixture('params_only')),
    'hd1080_all': (0, 0, fixture('hd1080_cropped')),
    'over_capacity': (0, 0, fixture('over_capacity')),
    'size_change_down': (RETRY, 0, fixture('hd1080_cropped') + first_units('yuv400', 2)),
    'reopen': (REOPEN, 0, first_units('yuv400', 2) + first_units('yuv400', 2)),
    'yuv444_2_one_copy_header': (PLANE_HEADER, ONE_COPY, first_units('yuv444', 2)),
    'size_change_one_copy': (RETRY | TWO_CORES | THROUGHPUT, ONE_COPY,
                             fixture('hd1080_cropped') + first_units('yuv400', 2)),
    'yuv444_12_native_header': (PLANE_HEADER, NATIVE, first_units('yuv444_12', 2)),
    'yuv400_10_native_one_copy': (TWO_CORES, NATIVE | ONE_COPY, first_units('yuv400_10', 2)),
    'main10_to_yuv422_10_native': (RETRY | PLANE_HEADER, NATIVE | ONE_COPY,
                                   first_units('main10', 2) + first_units('yuv422_10', 2)),
}

SPLITTER_SEEDS = {
    'bframes_4_bytewise': (0, first_units('i420_bframes', 4)),
    'yuv444_3': (5, first_units('yuv444', 3)),
    'hd1080_all': (7, fixture('hd1080_cropped')),
    'params_only': (3, fixture('params_only')),
}

# Options of the byte-stream entry (byte 0); byte 1 seeds the piece sizes.
BS_TWO_CORES, BS_THROUGHPUT, BS_DRAIN_HALFWAY, BS_EMPTY_PIECES = 1, 2, 4, 8

BYTE_STREAM_SEEDS = {
    'bframes_6_pieces_of_7': (0, 3, first_units('i420_bframes', 6)),
    'sei_between_slices_bytewise': (BS_EMPTY_PIECES, 0, fixture('sei_between_slices')),
    'size_change_drain_halfway': (BS_DRAIN_HALFWAY | BS_TWO_CORES, 9,
                                  first_units('i420_208x120', 3) + first_units('yuv400', 2)),
    'pps_between_slices_throughput': (BS_THROUGHPUT | BS_TWO_CORES, 11, fixture('pps_between_slices')),
}

PARAM_SET_FIXTURES = ['i420_noreorder', 'hd1080_cropped', 'window_left_top', 'cap_2560x1600',
                      'over_capacity', 'main10', 'yuv422', 'yuv444', 'yuv400']


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'seed_' + name), 'wb') as f:
        f.write(data)


def main():
    for target in ('fuzz_decode', 'fuzz_splitter', 'fuzz_param_sets', 'fuzz_byte_stream'):
        folder = os.path.join(CORPUS, target)
        if os.path.isdir(folder):
            for f in os.listdir(folder):
                if f.startswith('seed_'):
                    os.remove(os.path.join(folder, f))
    for name, (options, mask, data) in DECODE_SEEDS.items():
        write('fuzz_decode', name, bytes([options, mask]) + data)
    for name, (seed, data) in SPLITTER_SEEDS.items():
        write('fuzz_splitter', name, bytes([seed]) + data)
    for name, (options, seed, data) in BYTE_STREAM_SEEDS.items():
        write('fuzz_byte_stream', name, bytes([options, seed]) + data)
    for name in PARAM_SET_FIXTURES:
        for i, sps in enumerate(sps_units(name)):
            write('fuzz_param_sets', '%s_%d' % (name, i), sps)
    return 0


if __name__ == '__main__':
    sys.exit(main())
