#!/usr/bin/env python3
# Writes the seed inputs of the fuzz targets that drive managers (fuzz/corpus/*_packets/,
# fuzz/corpus/startup_reply/): plausible wire bodies built from the message table in
# tests/schema/fixtures/fields.tsv, laid out as the steps of fuzz/support/PacketRig.h. Run it
# from anywhere after changing a target's commands or actions:  fuzz/seeds.py
import os, struct, sys
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
fields = {}
for line in open(os.path.join(root, 'tests/schema/fixtures/fields.tsv')):
    if line.startswith('#'): continue
    m, num, label, typ, name = line.rstrip('\n').split('\t')
    if num == '-': fields.setdefault(m, []); continue
    fields.setdefault(m, []).append((int(num), label, typ, name))
cmds = {}
for line in open(os.path.join(root, 'tests/schema/fixtures/commands.tsv')):
    if line.startswith('#'): continue
    c, req, rep, push, synced = line.rstrip('\n').split('\t')
    cmds[int(c)] = (req, rep, push)

def varint(v):
    out = b''
    while True:
        b = v & 0x7f; v >>= 7
        if v: out += bytes([b | 0x80])
        else: return out + bytes([b])

def key(num, wt): return varint((num << 3) | wt)

def encode(msg, seed=1, depth=0):
    out = b''
    for num, label, typ, name in fields.get(msg, []):
        count = 2 if label == 'repeated' else 1
        for i in range(count):
            v = (seed + num + i) % 7 + 1
            if typ in ('uint32', 'uint64', 'int32', 'int64'):
                if 'uid' in name or name.endswith('_id') or name == 'id': v = (seed + i) % 7 + 1
                out += key(num, 0) + varint(v)
            elif typ == 'bool':
                out += key(num, 0) + varint(1)
            elif typ in ('string', 'bytes'):
                s = ('%s%d' % (name[:6], v)).encode()
                out += key(num, 2) + varint(len(s)) + s
            elif typ in fields:
                if depth >= 3: continue
                inner = encode(typ, seed + i, depth + 1)
                out += key(num, 2) + varint(len(inner)) + inner
    return out

def text(b): return struct.pack('<H', len(b)) + b

class Seed:
    def __init__(self, commands): self.commands = commands; self.data = b''
    def reply_to_sent(self, pick, body, result=0):
        self.data += bytes([0, pick, result]) + text(body); return self
    def push(self, cmd, body):
        self.data += bytes([1, self.commands.index(cmd)]) + text(body); return self
    def synced(self, cmd, seed=1, result=0):
        req, rep, _ = cmds[cmd]
        self.data += bytes([2, self.commands.index(cmd), result]) + text(encode(req if req != 'none' else 'EmptyPacket', seed)) + text(encode(rep, seed)); return self
    def reply(self, cmd, seed=1, context=0, result=0):
        req, rep, _ = cmds[cmd]
        self.data += bytes([3, self.commands.index(cmd), result]) + struct.pack('<H', context) + text(encode(req if req != 'none' else 'EmptyPacket', seed)) + text(encode(rep, seed)); return self
    def action(self, index, args=b''):
        self.data += bytes([4, index]) + args; return self

def reply_body(cmd, seed=1): return encode(cmds[cmd][1], seed)
def push_body(cmd, seed=1): return encode(cmds[cmd][2], seed)

def write(target, name, seed):
    d = os.path.join(root, 'fuzz/corpus', target)
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(seed.data if isinstance(seed, Seed) else seed)

# --- tag_packets ---
T = [305, 306, 307, 308, 309, 310, 311, 312]
write('tag_packets', 'list_then_relations', Seed(T).action(0, b'\x00\x00').reply_to_sent(0, reply_body(305))
      .action(1, b'\x00').reply_to_sent(1, reply_body(309)))
write('tag_packets', 'relation_push', Seed(T).action(0, b'\x00\x00').reply_to_sent(0, reply_body(305)).push(311, push_body(311)))
write('tag_packets', 'synced_changes', Seed(T).synced(306).synced(307, 2).synced(310, 3).synced(312, 4).synced(308, 5))
write('tag_packets', 'own_requests_answered', Seed(T).action(2, b'\x03new').reply_to_sent(0, reply_body(306))
      .action(5, b'\x01\x02\x01\x02').reply_to_sent(1, b'').action(9, b'\x01\x01\x02').reply_to_sent(2, b'', 200))
write('tag_packets', 'unasked_replies', Seed(T).reply(305).reply(309, 2).reply(306, 3, 7))

# --- user_info_packets ---
U = [289, 290, 291, 292, 321, 322, 323, 324, 337, 341, 401, 294, 296, 326]
write('user_info_packets', 'buddy_list', Seed(U).action(0).reply_to_sent(0, reply_body(321)).reply(322, 2))
write('user_info_packets', 'records_by_kind', Seed(U).action(2, b'\x02\x01\x02').action(3, b'\x01\x03').action(4, b'\x01\x04')
      .action(5, b'\x01\x05').reply(289).reply(290, 2).reply(291, 3).reply(337, 4))
write('user_info_packets', 'pushes', Seed(U).reply(321).push(294, push_body(294)).push(296, push_body(296, 2)).push(326, push_body(326, 3)))
write('user_info_packets', 'buddy_changes', Seed(U).reply(321).action(7, b'\x02\x02nm').reply_to_sent(0, b'')
      .action(8, b'\x03').reply_to_sent(1, b'').synced(323).synced(324, 2))
write('user_info_packets', 'query_and_requests', Seed(U).action(6, b'\x02ab\x01').reply_to_sent(0, reply_body(292))
      .reply(341).reply(401, 2, 0, 130))

# --- discussion_packets ---
D = [368, 369, 370, 371, 372, 373, 374, 375]
write('discussion_packets', 'sync_ids_then_records', Seed(D).action(0, b'\x02\x01\x01\x02\x01').reply_to_sent(0, reply_body(369))
      .reply(371).reply(371, 2))
write('discussion_packets', 'create_and_change', Seed(D).action(3, b'\x02dx\x02\x02\x03\x00').reply_to_sent(0, reply_body(368))
      .action(5, b'\x01\x02nn').reply_to_sent(1, reply_body(370)))
write('discussion_packets', 'synced', Seed(D).synced(368).synced(370, 2).synced(372, 3).synced(373, 4).synced(374, 5))
write('discussion_packets', 'notify', Seed(D).reply(369).push(375, push_body(375)).push(375, push_body(375, 3)))

# --- my_info_packets ---
M = [342, 340, 291, 295, 338, 293]
write('my_info_packets', 'full_record', Seed(M).reply(291, 1, 5).action(3))
write('my_info_packets', 'account_info', Seed(M).action(0).reply_to_sent(0, reply_body(342)))
write('my_info_packets', 'pushes', Seed(M).push(338, push_body(338)).push(340, push_body(340)))
write('my_info_packets', 'changes', Seed(M).action(1, b'\x02').reply_to_sent(0, b'').action(2, b'\x02nm').synced(295).synced(293, 2))

# --- login_packets ---
L = [256, 257, 277, 278, 442, 439, 272, 271, 274]
write('login_packets', 'password_login', Seed(L).action(0, b'\x01\x01\x01').reply_to_sent(0, reply_body(256))
      .reply_to_sent(1, reply_body(257)))
write('login_packets', 'refused_login', Seed(L).action(0, b'\x01\x01\x01').reply_to_sent(0, b'', 140))
write('login_packets', 'tokens', Seed(L).action(3).action(4).reply(277).reply(278, 2).reply(442, 3).reply(439, 4))
write('login_packets', 'session_end', Seed(L).reply(272).action(5, b'\x00').reply(271).push(274, b''))

# --- login_info_packets ---
write('login_info_packets', 'login_info', Seed([276]).action(0).reply_to_sent(0, reply_body(276)))
write('login_info_packets', 'login_info_twice', Seed([276]).action(1, b'\x03\x02').reply(276).reply(276, 2))
write('login_info_packets', 'refused', Seed([276]).action(0).reply_to_sent(0, b'', 200))

# --- startup_reply ---
write('startup_reply', 'init_info', Seed([513]).action(0).reply_to_sent(0, reply_body(513)))
write('startup_reply', 'init_info_unasked', Seed([513]).reply(513, 2))
write('startup_reply', 'refused', Seed([513]).action(0).reply_to_sent(0, b'', 130))
