"""Plain-Python references for the environment tests: the seeded generator (eight PCG32 steps as the key of
a ChaCha8 keystream), the per-environment seeds of a batch, and the cart-pole written from its equations
with float64 Python floats (math.sin and math.cos)."""
import math
import struct

import numpy as np

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF
SIGMA = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)


def pcg32_key(seed):
    key, s = [], seed
    for _ in range(8):
        s = (s * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & M64
        x = (((s >> 18) ^ s) >> 27) & M32
        r = s >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & M32)
    return key


def _rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & M32


def _quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 7)


class Generator:
    """ChaCha8 keystream words in order, block counter from 0, stream 0."""

    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.counter = 0
        self.words = []

    def next_u32(self):
        if not self.words:
            state = list(SIGMA) + self.key + [self.counter & M32, self.counter >> 32, 0, 0]
            x = list(state)
            for _ in range(4):
                _quarter(x, 0, 4, 8, 12)
                _quarter(x, 1, 5, 9, 13)
                _quarter(x, 2, 6, 10, 14)
                _quarter(x, 3, 7, 11, 15)
                _quarter(x, 0, 5, 10, 15)
                _quarter(x, 1, 6, 11, 12)
                _quarter(x, 2, 7, 8, 13)
                _quarter(x, 3, 4, 9, 14)
            self.words = [(a + b) & M32 for a, b in zip(x, state)][::-1]
            self.counter += 1
        return self.words.pop()

    def next_u64(self):
        lo = self.next_u32()
        return lo | (self.next_u32() << 32)

    def uniform(self, low, high):
        bits = (self.next_u64() >> 12) | 0x3FF0000000000000
        u = struct.unpack("<d", struct.pack("<Q", bits))[0] - 1.0
        return u * (high - low) + low


def derive_env_seed(base, index):
    return Generator(((base + index) * 0x9E3779B97F4A7C15) & M64).next_u64()


THETA_LIMIT = 0.20943951023931953


class CartPole:
    """One cart-pole: reset draws, Euler steps, the done rule; no automatic reset."""

    def __init__(self, seed=0):
        self.gen = Generator(seed)
        self.reset()

    def reset(self, seed=None):
        if seed is not None:
            self.gen = Generator(seed)
        self.state = [self.gen.uniform(-0.05, 0.05) for _ in range(4)]
        self.steps = 0
        return self.obs()

    def obs(self):
        return np.array(self.state, np.float32)

    def step(self, action):
        x, x_dot, theta, theta_dot = self.state
        force = 10.0 if action == 1 else -10.0
        s, c = math.sin(theta), math.cos(theta)
        temp = (s * (theta_dot * (theta_dot * 0.05)) + force) / 1.1
        theta_acc = (s * 9.8 - c * temp) / ((((c * (c * -0.1)) / 1.1) + 1.3333333333333333) * 0.5)
        x_acc = temp - (c * (theta_acc * 0.05)) / 1.1
        self.state = [x + x_dot * 0.02, x_dot + x_acc * 0.02, theta + theta_dot * 0.02, theta_dot + theta_acc * 0.02]
        self.steps += 1
        x, theta = self.state[0], self.state[2]
        terminated = abs(x) > 2.4 or theta < -THETA_LIMIT or theta > THETA_LIMIT
        truncated = not terminated and self.steps >= 500
        return self.obs(), 1.0, terminated, truncated


def balancing(state):
    """Leans against the pole's fall: survives to the step limit from the usual initial states."""
    return 1 if state[2] + 0.5 * state[3] > 0.0 else 0
