#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/: small inputs
that take each target through its main paths, in the input layouts the targets describe
(fuzz_net.h for reply records, fuzz_support.h for keys). Run it again after a layout
changes; make test replays what it wrote."""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Key bytes (fz_key_code): characters as themselves, the prompt keys from 0x80 on.
UP, DOWN, LEFT, RIGHT, ESC, TAB, ENTER, SPACE, F1, BKSP = (bytes([0x80 + i]) for i in range(10))
ALT1 = bytes([0x8A])
TEXT = b"\xff"  # the target's text: "fw.bin" and Enter in the flow

# Reply records (fuzz_net.h).
END = b"\x00"
GOOD = b"\x07"          # the well-behaved reply, then the end of this send's frames


def auto(n):            # the well-behaved reply to this send and the next n
    return bytes([5, n])


def good(cut=None, xor=None, status=None, length=None, other_node=False):
    flags, tail = 0, b""
    if cut is not None:
        flags |= 1
        tail += struct.pack("<H", cut)
    if xor is not None:
        flags |= 2
        tail += struct.pack("<HB", *xor)
    if status is not None:
        flags |= 4
        tail += bytes([status])
    if length is not None:
        flags |= 8
        tail += struct.pack("<H", length)
    if other_node:
        flags |= 16
    return bytes([4 | flags << 3]) + tail


def made(body, status=0, codes=None, length=None, frame=None):
    flags, tail = 0, b""
    if codes is not None:
        flags |= 1
        tail += struct.pack(">HH", *codes)
    if length is not None:
        flags |= 2
        tail += struct.pack("<H", length)
    if frame is not None:
        flags |= 16
        tail += bytes([frame])
    return bytes([3 | flags << 3]) + tail + bytes([status]) + struct.pack("<H", len(body)) + body


def raw(frame):
    return b"\x01" + struct.pack("<H", len(frame)) + frame


def ipx(packet, frame_type=0):
    return bytes([2 | frame_type << 3]) + struct.pack("<H", len(packet)) + packet


def typed(key):
    return b"\x06" + key


def keys_at_back(keys):
    """The keys in the order the station reads them, laid out for reading from the back."""
    return b"".join(reversed(keys))


def tester_info(numofport=3, ports=b"PSU", name=b"RIRIDU970", caps=0x40, location=b"\x00\xff\x12\x34\x56\x78"):
    dev = bytearray(119)
    dev[8:12] = bytes([0, ord("a"), 20, 2])
    dev[20:29] = b"QC-TESTER"
    dev[52:52 + len(name)] = name
    dev[67:67 + len(location)] = location
    dev[117] = 0
    dev[118] = caps
    info = bytearray(dev) + struct.pack("<h", numofport) + bytearray(48 * 4)
    for k, t in enumerate(ports[:4]):
        info[121 + 48 * k + 10] = t
    return bytes(info)


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def flow(s0, s1, keys, records):
    k = keys_at_back(keys)
    return bytes([s0, s1, len(keys)]) + records + k


def station_flow():
    many = auto(255) * 6
    write("station_flow", "phase1_two_units", flow(0, 0, [SPACE, SPACE, SPACE], many))
    # One record a send, so that a change to one record changes the answer to one request.
    write("station_flow", "phase1_record_a_send", flow(0, 0, [SPACE, SPACE, ESC], GOOD * 340))
    write("station_flow", "phase1_download", flow(4, 0, [SPACE, TEXT, SPACE, SPACE], auto(255) * 8))
    write("station_flow", "phase1_old_firmware_reset", flow(0x80, 0x10, [SPACE, SPACE, ESC], many))
    write("station_flow", "phase2_manual_checks", flow(0x19, 0x01, [SPACE, SPACE, SPACE, SPACE, SPACE], many))
    write("station_flow", "phase2_barcode",
          flow(0x13, 0, [SPACE] + [bytes([c]) for c in b"025143000001\r"] + [bytes([c]) for c in b"025143000002\r"],
               many))
    write("station_flow", "phase2_tab_new_address", flow(0x01, 0, [SPACE, SPACE, SPACE, TAB, DOWN, SPACE], many))
    write("station_flow", "bnc_tester", flow(0, 0x40, [SPACE, SPACE, SPACE], many))
    write("station_flow", "tester_silent_then_found", flow(0, 0, [SPACE, SPACE], END * 3 + many))
    # A printer status cut short one send later than its check: the check itself is not fooled.
    write("station_flow", "cut_connect_reply", flow(0, 0, [SPACE, SPACE, SPACE], auto(40) + good(cut=22) + many))
    write("station_flow", "download_refused_block", flow(4, 0, [SPACE, TEXT, SPACE, SPACE],
                                                         auto(20) + good(status=1) + many))
    write("station_flow", "esc_during_retry", flow(0, 0, [SPACE], END + typed(ESC)))


def intake(reader, setting, records, keys=()):
    return bytes([reader, setting, len(keys)]) + records + keys_at_back(list(keys))


def frame_intake():
    hdr = b"\xff\xff\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x08\x00\x00\x01\x00\x00\x00\x00"
    write("frame_intake", "discovery", intake(0, 0, GOOD))
    write("frame_intake", "discovery_many_ports", intake(0, 0, made(tester_info(numofport=200), codes=(0x0800, 1)) + END))
    write("frame_intake", "discovery_impostor_first", intake(0, 0, made(tester_info(name=b"RIRIDU970\x01")) + GOOD))
    write("frame_intake", "discovery_snap_frame", intake(0, 0, made(tester_info(), frame=3) + END))
    write("frame_intake", "address_report", intake(1, 0, GOOD))
    write("frame_intake", "address_report_cut", intake(1, 0, good(cut=60) + END))
    write("frame_intake", "device_test", intake(2, 0, auto(255) * 2))
    write("frame_intake", "device_test_reset", intake(2, 1, auto(255) * 2))
    write("frame_intake", "identification_cut", intake(2, 0, good(cut=100) + END))
    write("frame_intake", "server_name", intake(3, 0, GOOD))
    write("frame_intake", "server_name_countdown", intake(3, 0x0B, GOOD * 4))
    write("frame_intake", "printer_status", intake(4, 2, GOOD * 3))
    write("frame_intake", "printer_status_cut", intake(4, 2, GOOD * 2 + good(cut=22) + GOOD))
    # A reply the driver drops (its IPX Length claims more than the frame) costs a send; the
    # resend's whole reply is the one the check reads, and the unit passes on it.
    write("frame_intake", "printer_status_resent", intake(4, 2, GOOD + good(cut=0, length=100) + END + GOOD * 2))
    write("frame_intake", "print_data", intake(5, 0, GOOD * 3))
    write("frame_intake", "print_data_changed", intake(5, 1, GOOD * 2 + good(xor=(100, 0x20)) + GOOD))
    write("frame_intake", "download", intake(6, 0, auto(255) + auto(255) + GOOD * 4))
    write("frame_intake", "download_request", intake(6, 1, auto(255) * 3))
    write("frame_intake", "download_wrong_ack", intake(6, 0, good(xor=(20, 1)) * 4))
    write("frame_intake", "ping", intake(7, 0, GOOD))
    write("frame_intake", "ping_header_only", intake(7, 0, good(cut=20) + END))
    write("frame_intake", "connection", intake(8, 0, GOOD * 2))
    write("frame_intake", "connection_refused", intake(8, 0, good(status=1) + GOOD * 4))
    write("frame_intake", "connection_other_node", intake(8, 0, good(other_node=True) + GOOD * 4))
    write("frame_intake", "print_test", intake(9, 0, GOOD * 10))
    write("frame_intake", "mac_write", intake(10, 0x04, GOOD * 3))
    write("frame_intake", "lan_media", intake(10, 0x05, GOOD * 3))
    write("frame_intake", "factory_reset", intake(10, 0x02, GOOD * 3))
    pkt = b"\xff\xff\x00\x32\x00\x04" + b"\x00" * 4 + b"\x02\x51\x43\x00\x00\x01\x98\x90" + b"\x00" * 4 + \
        b"\x02\x51\x43\x97\x00\x01\x90\x98" + hdr
    eth = b"\x02\x51\x43\x00\x00\x01\x02\x51\x43\x97\x00\x01\x81\x37" + pkt
    write("frame_intake", "raw_and_ipx_frames", intake(7, 0, raw(eth) + raw(b"") + raw(eth[:20]) + ipx(pkt, 1) +
                                                       ipx(pkt, 2) + ipx(pkt[:29]) + END))
    write("frame_intake", "length_lies", intake(1, 0, good(length=1536) + good(length=3) + END))


def model_list():
    def m(data, keys):
        return bytes([len(keys)]) + data + keys_at_back(keys)
    write("model_list", "two_models_down", m(b"PS-1000\r\nPS-2000\r\n", [DOWN, SPACE]))
    write("model_list", "esc", m(b"PS-1000\r\n", [ESC]))
    write("model_list", "empty_line_ends", m(b"PS-1\r\nPS-2\r\n\r\nPS-3\r\n", [DOWN, DOWN, SPACE]))
    write("model_list", "columns", m(b"".join(b"M-%02d\r\n" % i for i in range(25)), [RIGHT, LEFT, DOWN, RIGHT, SPACE]))
    write("model_list", "line_34", m(b"A" * 34 + b"\r\nB\r\n", [SPACE]))
    write("model_list", "line_33", m(b"A" * 33 + b"\r\nB\r\n", [DOWN, SPACE]))
    write("model_list", "line_40", m(b"C" * 40 + b"\r\n", [DOWN, SPACE]))
    write("model_list", "lf_only", m(b"PS-1\nPS-2\n", [DOWN, SPACE]))
    write("model_list", "empty_file", m(b"", [SPACE]))
    write("model_list", "forty_one", m(b"".join(b"N%02d\r\n" % i for i in range(41)), [RIGHT, RIGHT, UP, SPACE]))
    write("model_list", "control_bytes", m(b"PS\x1a1\r\nP\x0cS\r\n\x00X\r\n", [ALT1, DOWN, SPACE]))


def firmware_check():
    def edits(*ops):
        return b"\x00" + b"".join(ops)

    def byte(at, v):
        return b"\x00" + struct.pack("<I", at)[:3] + bytes([v])

    def hdr(k, off, v):
        return bytes([1, k, off, v])

    def fix(k):
        return bytes([2, k])

    write("firmware_check", "valid", edits())
    write("firmware_check", "short", edits(b"\x03" + struct.pack("<h", -1)))
    write("firmware_check", "long", edits(b"\x03" + struct.pack("<h", 1)))
    write("firmware_check", "zero_length_third", edits(hdr(2, 2, 0), hdr(2, 3, 0)))
    write("firmware_check", "first_claims_all", edits(hdr(0, 2, 0), hdr(0, 3, 2), fix(0)))
    write("firmware_check", "byte_in_second", edits(byte(65536 + 5000, 0x5A)))
    write("firmware_check", "korvex_lower_case", edits(hdr(0, 4, ord("k")), fix(0)))
    write("firmware_check", "gap_changed", edits(byte(196608 + 100, 0)))
    write("firmware_check", "tail_changed", edits(byte(524287, 1)))
    write("firmware_check", "other_lengths", edits(hdr(0, 2, 32), fix(0), fix(1), fix(2)))
    write("firmware_check", "small_file", b"\x01" + b"\xaa\x55\x01\x00Korvex" + b"\x00" * 1014)


def args_env():
    def a(env_mask, env, args):
        return bytes([env_mask]) + b"\x00".join(env + args)
    write("args_env", "none", a(0, [], []))
    write("args_env", "phase1", a(0, [], [b"0", b"5", b"3", b"5", b"10", b"0", b"00", b"000000", b"000000", b"1"]))
    write("args_env", "phase2", a(0, [], [b"1", b"5", b"3", b"5", b"10", b"1", b"02a0", b"000000", b"FFFFFF", b"2",
                                          b"dc"]))
    write("args_env", "phase2_bad_hex", a(0, [], [b"1", b"5", b"3", b"5", b"10", b"1", b"02G0", b"000000", b"FFFFFF",
                                                  b"2"]))
    write("args_env", "phase2_short_range", a(0, [], [b"0", b"0", b"0", b"0", b"0", b"0", b"0251430000112233", b"12",
                                                      b"", b"2", b"x"]))
    write("args_env", "five_args", a(0, [], [b" -7", b"+40000", b"3x", b"", b"9"]))
    write("args_env", "environment", a(0x3F, [b"vde:///tmp/qcnet", b"ethernet_snap", b"0000ABCD", b"025143000002",
                                              b"3", b"screen"], [b"0"]))
    write("args_env", "environment_bad", a(0x1E, [b"ETHERNET_9", b"xyz", b"035143000002", b"-1"], []))
    write("args_env", "fast_clock", a(0x10, [b"1e6"], []))
    write("args_env", "rate_as_number", bytes([0x50]) + struct.pack("<d", 2.5) + b"0")


def key_input():
    def k(routine, run, head_len, head, low, high, mac, keys, records=b"", first=0):
        mid = bytes([first]) if routine % 6 != 3 else b""
        return (bytes([routine, run, head_len]) + head + low + high + mac + bytes([len(keys)]) + mid + records +
                keys_at_back(keys))
    head, low, high = b"\x02\x51\x43\x00\x00\x00", b"\x00\x00\x00", b"\xff\xff\xff"
    mac = b"\x02\x51\x43\x00\x00\x00"
    hexkeys = [bytes([c]) for c in b"0251430000A1"]
    write("key_input", "editor_space", k(0, 0x11, 3, head, low, high, mac, [SPACE]))
    write("key_input", "editor_digits", k(0, 0x11, 3, head, low, high, mac,
                                          [bytes([c]) for c in b"A1B"] + [LEFT, LEFT, RIGHT, b"7", SPACE]))
    write("key_input", "editor_arrows_tab", k(1, 0x11, 3, head, b"\x00\x00\x10", b"\x00\x00\x20", mac,
                                              [DOWN, UP, SPACE, DOWN] + [DOWN] * 20 + [SPACE, TAB]))
    write("key_input", "editor_header_error", k(0, 0x01, 6, b"\x02\xa0\x00\x00\x00\x00", low, high, mac,
                                                [SPACE, b"1", SPACE, ESC]))
    write("key_input", "barcode", k(2, 0x13, 3, head, low, high, mac, hexkeys + [ENTER]))
    write("key_input", "barcode_short_long", k(2, 0x13, 3, head, low, high, mac,
                                               hexkeys[:11] + [ENTER] + hexkeys + [b"5", ENTER, ESC]))
    write("key_input", "label_chars", k(3, 0x13, 3, head, low, high, mac, hexkeys + [ENTER] + hexkeys[:5] + [ESC]))
    write("key_input", "decision_phase1", k(4, 0x08, 0, head, low, high, b"\x00\xff\x12\x34\x56\x7c", [SPACE]))
    write("key_input", "decision_phase2_tab", k(4, 0x01, 3, head, low, high, mac, [TAB]))
    write("key_input", "decision_f1", k(4, 0x05, 3, head, low, high, mac, [F1, SPACE], records=GOOD * 12))
    write("key_input", "decision_barcode", k(4, 0x03, 3, head, low, high, mac, hexkeys + [ENTER]))
    write("key_input", "new_address", k(5, 0x11, 3, head, low, high, mac, [DOWN, SPACE], first=1))
    write("key_input", "waiting_barcode", k(5, 0x13, 3, head, low, high, mac, hexkeys + [ENTER], first=0))


if __name__ == "__main__":
    for fn in (station_flow, frame_intake, model_list, firmware_check, args_env, key_input):
        fn()
    sys.exit(0)
