# Independent model of the NETC scrambling, written from the transform's tables.
KEY = b"Marble owls guard quiet lakes 7?"
def u32(b, o): return b[o] | b[o+1]<<8 | b[o+2]<<16 | b[o+3]<<24
def bytes_of(w): return [(w >> (8*i)) & 0xff for i in range(4)]
def from_bytes(bs): return bs[0] | bs[1]<<8 | bs[2]<<16 | bs[3]<<24
def rotr(v, n): return ((v >> n) | (v << (32-n))) & 0xffffffff
def rotl(v, n): return ((v << n) | (v >> (32-n))) & 0xffffffff
K = [u32(KEY, 0), u32(KEY, 4), u32(KEY, 8), u32(KEY, 12)]

def scramble_block(blk):
    w = [u32(blk, 4*i) for i in range(4)]
    A = [rotr(w[0],1)^K[0], rotr(w[1],5)^K[1], rotr(w[2],9)^K[2], rotr(w[3],13)^K[3]]
    a = [bytes_of(x) for x in A]
    X0 = from_bytes([a[2][3], a[2][1], a[2][0], a[3][3]])
    X1 = from_bytes([a[3][1], a[2][2], a[3][0], a[3][2]])
    X2 = from_bytes([a[0][2], a[0][1], a[1][1], a[0][0]])
    X3 = from_bytes([a[1][2], a[1][0], a[1][3], a[0][3]])
    out = []
    for x, r in ((X0,3),(X1,7),(X2,11),(X3,15)):
        out += bytes_of(rotr(x, r))
    return out

def unscramble_block(blk):
    y = [u32(blk, 4*i) for i in range(4)]
    X = [rotl(y[0],3), rotl(y[1],7), rotl(y[2],11), rotl(y[3],15)]
    x = [bytes_of(v) for v in X]
    A0 = from_bytes([x[2][3], x[2][1], x[2][0], x[3][3]])
    A1 = from_bytes([x[3][1], x[2][2], x[3][0], x[3][2]])
    A2 = from_bytes([x[0][2], x[0][1], x[1][1], x[0][0]])
    A3 = from_bytes([x[1][2], x[1][0], x[1][3], x[0][3]])
    out = []
    for a, k, r in ((A0,K[0],1),(A1,K[1],5),(A2,K[2],9),(A3,K[3],13)):
        out += bytes_of(rotl(a ^ k, r))
    return out

PERM = {2: [1,0], 4: [2,3,0,1], 8: [7,4,3,2,1,6,5,0]}
def tail_perm(src):
    p = PERM.get(len(src))
    if p is None: return list(src)
    return [src[p[j]] for j in range(len(src))]

def scramble(data, span):
    data = list(data); L = len(data)
    n = min(span, L)
    out = [0]*L
    out[n:] = data[n:]
    nb = n - n % 16
    for i in range(0, nb, 16):
        out[i:i+16] = scramble_block(data[i:i+16])
    t = n % 16
    if t:
        u = [data[nb+i] ^ KEY[i] for i in range(t)]
        out[nb:nb+t] = tail_perm(u)
    return out

def unscramble(data, span):
    data = list(data); L = len(data)
    n = min(span, L)
    out = [0]*L
    out[n:] = data[n:]
    nb = n - n % 16
    for i in range(0, nb, 16):
        out[i:i+16] = unscramble_block(data[i:i+16])
    t = n % 16
    if t:
        u = tail_perm(data[nb:nb+t])
        out[nb:nb+t] = [u[i] ^ KEY[i] for i in range(t)]
    return out

def pattern(n): return [(i * 37 + 11) & 0xff for i in range(n)]

if __name__ == "__main__":
    z = scramble([0]*16, 16)
    print("zero block:", " ".join("%02X" % b for b in z))
    import random
    for L in range(0, 300):
        d = [random.randrange(256) for _ in range(L)]
        for span in (0, 16, 48, 64, L, L+5):
            assert unscramble(scramble(d, span), span) == d
    print("model round trip ok")
