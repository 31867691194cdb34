#!/usr/bin/python3
"""Reference cases for TBigInteger, computed with Python's int.

Usage: bigint_oracle.py SEED COUNT > cases.txt

Writes one case per line, fields separated by blanks; numbers are signed
hexadecimal without the 0x prefix ("-1f", "0"):

  add A B R        R = A + B           sub A B R    R = A - B
  mul A B R        R = A * B
  div A B R        R = A / B truncated toward zero
  mod A B R        R = A mod |B| in 0 .. |B|-1
  shl A S R        R = A * 2^S          shr A S R    R = floor(A / 2^S)
  and/or/xor A B R (infinite two's complement, as Python)
  gcd A B R        R = gcd(|A|, |B|)
  cmp A B C        C = -1, 0 or 1 (decimal)
  inv A M R|none   R = A^-1 mod M (none when no inverse exists)
  pow A E M R      R = A^E mod |M|
  modmul A B M R   R = A*B mod M
  str A RADIX TEXT TEXT is A in RADIX (upper-case digits)
  gf SQR|MUL|INV|DIV|MOD F A B R   GF(2^m) with reduction polynomial F
  prime A 0|1      A is prime (deterministic for the sizes used)

COUNT scales the number of arithmetic cases; special shapes (word
boundaries, all-ones words, divisors that hit the add-back step of Knuth's
algorithm D in base 2^32 and 2^64) are always included.
"""
import math
import random
import sys


def h(x):
    return ("-" + format(-x, "x")) if x < 0 else format(x, "x")


SPECIAL = []
for k in (31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 129, 192, 256, 1024, 2048, 4096):
    for d in (-1, 0, 1):
        SPECIAL.append((1 << k) + d)
SPECIAL += [0, 1, 2, 3, 0xFFFFFFFF, 0xFFFFFFFF00000000, 0xFFFFFFFFFFFFFFFF << 64]


def gen(rng, maxbits, signed=True):
    # Most operands are short so that the run stays quick; every size up to
    # maxbits still occurs.
    maxbits = min(maxbits, rng.choice((64, 160, 512, 1100, maxbits)))
    r = rng.random()
    if r < 0.15:
        x = rng.choice(SPECIAL)
    elif r < 0.25:
        x = (1 << rng.randint(1, maxbits)) - 1  # all ones
    elif r < 0.32:
        # sparse: a few bits spread out
        x = 0
        for _ in range(rng.randint(1, 4)):
            x |= 1 << rng.randint(0, maxbits - 1)
    elif r < 0.40:
        # word patterns: runs of 0 and FFFFFFFF words
        words = rng.randint(1, max(1, maxbits // 32))
        x = 0
        for _ in range(words):
            x = (x << 32) | rng.choice((0, 0xFFFFFFFF, 0x80000000, 1, rng.getrandbits(32)))
    else:
        x = rng.getrandbits(rng.randint(1, maxbits))
    if signed and rng.random() < 0.5:
        x = -x
    return x


def knuth_addbacks(u, v, bits):
    """Counts the add-back steps that Knuth's algorithm D takes in base 2^bits."""
    b = 1 << bits
    n = (v.bit_length() + bits - 1) // bits
    if n < 2 or u < v:
        return 0
    s = bits - (v >> (bits * (n - 1))).bit_length()
    v <<= s
    u <<= s
    vd = [(v >> (bits * i)) % b for i in range(n)]
    m = max(0, (u.bit_length() + bits - 1) // bits - n)
    ud = [(u >> (bits * i)) % b for i in range(m + n + 1)]
    count = 0
    for j in range(m, -1, -1):
        num = ud[j + n] * b + ud[j + n - 1]
        qhat, rhat = divmod(num, vd[n - 1])
        while qhat >= b or qhat * vd[n - 2] > b * rhat + ud[j + n - 2]:
            qhat -= 1
            rhat += vd[n - 1]
            if rhat >= b:
                break
        window = sum(ud[j + i] << (bits * i) for i in range(n + 1))
        t = window - qhat * v
        if t < 0:
            count += 1
            t += v
        for i in range(n + 1):
            ud[j + i] = (t >> (bits * i)) % b
    return count


def addback_cases(rng, bits, want):
    b = 1 << bits
    digits = [0, 1, 2, b // 2, b // 2 - 1, b // 2 + 1, b - 1, b - 2]
    found = []
    while len(found) < want:
        nv = rng.randint(2, 6)
        nu = nv + rng.randint(0, 4)
        pick = lambda: rng.choice(digits) if rng.random() < 0.8 else rng.getrandbits(bits)
        v = sum(pick() << (bits * i) for i in range(nv))
        u = sum(pick() << (bits * i) for i in range(nu))
        if v < b or u < v:
            continue
        if knuth_addbacks(u, v, bits):
            found.append((u, v))
    return found


def is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    # Deterministic for n < 3.3e24 with these bases.
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41):
        if a % n == 0:
            continue  # n is the base itself (41): no witness
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def clmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        b >>= 1
    return r


def gf_mod(a, f):
    m = f.bit_length() - 1
    while a.bit_length() - 1 >= m:
        a ^= f << (a.bit_length() - 1 - m)
    return a


def gf_inv(a, f):
    """Inverse by the extended Euclidean algorithm on GF(2) polynomials."""
    u, v, g1, g2 = gf_mod(a, f), f, 1, 0
    while u != 1:
        j = u.bit_length() - v.bit_length()
        if j < 0:
            u, v, g1, g2, j = v, u, g2, g1, -j
        u ^= v << j
        g1 ^= g2 << j
    return gf_mod(g1, f)


POLYS = [
    (1 << 163) | (1 << 7) | (1 << 6) | (1 << 3) | 1,   # sect163
    (1 << 233) | (1 << 74) | 1,                        # sect233
    (1 << 283) | (1 << 12) | (1 << 7) | (1 << 5) | 1,  # sect283
    (1 << 409) | (1 << 87) | 1,                        # sect409
    (1 << 571) | (1 << 10) | (1 << 5) | (1 << 2) | 1,  # sect571
    (1 << 4) | (1 << 1) | 1,                           # x^4 + x + 1
    (1 << 64) | (1 << 4) | (1 << 3) | (1 << 1) | 1,    # a word-aligned degree
]


def main():
    seed = int(sys.argv[1])
    count = int(sys.argv[2])
    rng = random.Random(seed)
    # Each case is written as it is made, so that the test checks while the
    # oracle computes.
    out = sys.stdout
    w = lambda line: out.write(line + "\n")
    per = max(1, count // 10)
    for _ in range(per):
        a, b = gen(rng, 4096), gen(rng, 4096)
        w(f"add {h(a)} {h(b)} {h(a + b)}")
        w(f"sub {h(a)} {h(b)} {h(a - b)}")
        w(f"cmp {h(a)} {h(b)} {(a > b) - (a < b)}")
        w(f"and {h(a)} {h(b)} {h(a & b)}")
        w(f"or {h(a)} {h(b)} {h(a | b)}")
        w(f"xor {h(a)} {h(b)} {h(a ^ b)}")
        s = rng.choice((0, 1, 31, 32, 33, 63, 64, 65, rng.randint(0, 300)))
        w(f"shl {h(a)} {s} {h(a << s)}")
        w(f"shr {h(a)} {s} {h(a >> s)}")
    for _ in range(per):
        a, b = gen(rng, 4096), gen(rng, 4096)
        w(f"mul {h(a)} {h(b)} {h(a * b)}")
    # Products large enough for several Karatsuba levels, balanced and not.
    for _ in range(max(1, per // 50)):
        a = rng.getrandbits(rng.randint(2500, 20000)) * rng.choice((1, -1))
        b = rng.getrandbits(rng.choice((rng.randint(2500, 20000), a.bit_length())))
        w(f"mul {h(a)} {h(b)} {h(a * b)}")
    for _ in range(per * 2):
        a = gen(rng, 4096)
        b = gen(rng, rng.choice((64, 128, 4096))) or 1
        q = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
        w(f"div {h(a)} {h(b)} {h(q)}")
        w(f"mod {h(a)} {h(b)} {h(a % abs(b))}")
    for bits in (32, 64):
        for u, v in addback_cases(rng, bits, 200):
            for su, sv in ((1, 1), (-1, 1), (1, -1), (-1, -1)):
                a, b = su * u, sv * v
                q = u // v * su * sv
                w(f"div {h(a)} {h(b)} {h(q)}")
                w(f"mod {h(a)} {h(b)} {h(a % v)}")
    for _ in range(per // 2):
        a, b = gen(rng, 4096), gen(rng, 4096)
        w(f"gcd {h(a)} {h(b)} {h(math.gcd(a, b))}")
    for _ in range(per // 2):
        m = abs(gen(rng, 2048, False)) + 2
        a = gen(rng, 2048)
        try:
            r = h(pow(a, -1, m))
        except ValueError:
            r = "none"
        w(f"inv {h(a)} {h(m)} {r}")
    for _ in range(per // 5):
        mbits = rng.choice((8, 33, 64, 65, 128, 256, 512, 1024, 2048, 4096))
        m = rng.getrandbits(mbits) | 1 if rng.random() < 0.8 else rng.getrandbits(mbits)
        if m == 0:
            m = 3
        a = abs(gen(rng, mbits + 64, False))
        ebits = rng.choice((0, 1, 2, 17, 64, 256)) if mbits > 1024 else rng.randint(0, mbits)
        e = rng.getrandbits(ebits) if ebits else 0
        sm = m if rng.random() < 0.8 else -m
        r = pow(a, e, m) if m != 1 else 0
        w(f"pow {h(a)} {h(e)} {h(sm)} {h(r)}")
    for _ in range(per // 5):
        m = abs(gen(rng, 2048, False)) + 1
        a, b = rng.randrange(m), rng.randrange(m)
        w(f"modmul {h(a)} {h(b)} {h(m)} {h(a * b % m)}")
    for _ in range(per // 5):
        a = gen(rng, 1024)
        radix = rng.randint(2, 36)
        digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        x, s = abs(a), ""
        while x:
            x, d = divmod(x, radix)
            s = digits[d] + s
        s = s or "0"
        if a < 0:
            s = "-" + s
        w(f"str {h(a)} {radix} {s}")
    for _ in range(per // 10):
        n = rng.choice((rng.getrandbits(rng.randint(2, 80)), rng.getrandbits(40) | 1))
        w(f"prime {h(n)} {int(is_prime(n))}")
    for f in POLYS:
        m = f.bit_length() - 1
        for _ in range(max(20, per // 100)):
            a, b = rng.getrandbits(m), rng.getrandbits(m)
            big = rng.getrandbits(rng.randint(1, 3 * m + 70))
            w(f"gf SQR {h(f)} {h(a)} 0 {h(gf_mod(clmul(a, a), f))}")
            w(f"gf MUL {h(f)} {h(a)} {h(b)} {h(gf_mod(clmul(a, b), f))}")
            w(f"gf MOD {h(f)} {h(big)} 0 {h(gf_mod(big, f))}")
            if a:
                inv = gf_inv(a, f)
                w(f"gf INV {h(f)} {h(a)} 0 {h(inv)}")
                w(f"gf DIV {h(f)} {h(b)} {h(a)} {h(gf_mod(clmul(b, inv), f))}")
    out.flush()


if __name__ == "__main__":
    main()
