# random_shift_batch: every image is some pad-and-crop of its input, the same for all of its channels.
import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32


def crops(image, pad):
    """All (2*pad+1)^2 pad-and-crop results of one (C, H, W) image, keyed by (dy, dx)."""
    c, h, w = image.shape
    padded = np.pad(image, ((0, 0), (pad, pad), (pad, pad)))
    return {(dy - pad, dx - pad): padded[:, dy:dy + h, dx:dx + w]
            for dy in range(2 * pad + 1) for dx in range(2 * pad + 1)}


@pytest.mark.parametrize("b, c, h, w, pad", [(8, 3, 9, 7, 2), (4, 1, 3, 3, 5), (256, 3, 20, 20, 4)])
def test_each_image_is_a_shift_of_itself(b, c, h, w, pad):
    images = (np.arange(b * c * h * w) + 1).astype(f32)
    out = vc.random_shift_batch(images, b, c, h, w, pad, 1234)
    assert out.dtype == f32 and out.shape == images.shape
    seen = set()
    for i, (img, res) in enumerate(zip(images.reshape(b, c, h, w), out.reshape(b, c, h, w))):
        matches = [s for s, crop in crops(img, pad).items() if np.array_equal(crop, res)]
        assert matches, f"image {i} is no shift of its input"
        seen.add(matches[0])
    if b >= 8:
        assert len(seen) > 1  # images get independent shifts
    np.testing.assert_array_equal(vc.random_shift_batch(images, b, c, h, w, pad, 1234), out)


def test_two_by_two_shifts():
    images = np.array([1, 2, 3, 4], f32)
    outs = {tuple(vc.random_shift_batch(images, 1, 1, 2, 2, 1, seed).tolist()) for seed in range(300)}
    assert outs == {tuple(c.ravel().tolist()) for c in crops(images.reshape(1, 2, 2), 1).values()}
    for want in ([3, 4, 0, 0], [2, 0, 4, 0], [0, 0, 0, 1], [1, 2, 3, 4]):
        assert tuple(map(float, want)) in outs


def test_pad_zero_is_exact_copy():
    images = np.random.default_rng(9).normal(size=2 * 3 * 4 * 5).astype(f32)
    images[3] = np.nan
    for seed in (0, 1, 2**64 - 1):
        out = vc.random_shift_batch(images, 2, 3, 4, 5, 0, seed)
        assert out.tobytes() == images.tobytes()
        assert not np.shares_memory(out, images)


def test_huge_pad_gives_zeros():
    images = np.ones(2 * 3 * 3, f32)
    for pad in (2**63, 2**64 - 1):
        assert not vc.random_shift_batch(images, 2, 1, 3, 3, pad, 5).any()


@pytest.mark.parametrize(
    "n, dims, message",
    [
        (7, (2, 1, 2, 2), "B*C*H*W = 2*1*2*2 = 8, got images.len() = 7"),
        (0, (1, 1, 2, 2), "B*C*H*W = 1*1*2*2 = 4, got images.len() = 0"),
        (0, (2**32, 2**32, 1, 1), "B*C*H*W = 4294967296*4294967296*1*1 = (beyond 64 bits), got images.len() = 0"),
        (2, (2**63 + 1, 2, 1, 1), "B*C*H*W = 9223372036854775809*2*1*1 = (beyond 64 bits), got images.len() = 2"),
    ],
)
def test_shape_mismatch(n, dims, message):
    with pytest.raises(RuntimeError) as e:
        vc.random_shift_batch(np.ones(n, f32), *dims, 2, 0)
    assert str(e.value) == "Shape mismatch: expected " + message


def test_empty_and_argument_errors():
    assert vc.random_shift_batch(np.zeros(0, f32), 0, 3, 84, 84, 4, 0).shape == (0,)
    with pytest.raises(TypeError, match="^argument 'images': "):
        vc.random_shift_batch(np.zeros(4), 1, 1, 2, 2, 1, 0)
    with pytest.raises(TypeError, match="^argument 'images': "):
        vc.random_shift_batch(np.zeros((2, 2), f32), 1, 1, 2, 2, 1, 0)
    with pytest.raises(OverflowError):
        vc.random_shift_batch(np.zeros(4, f32), 1, 1, 2, 2, -1, 0)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.random_shift_batch(np.zeros(8, f32)[::2], 1, 1, 2, 2, 1, 0)
    doc = vc.random_shift_batch.__doc__
    assert doc.startswith("Apply random shift augmentation to a batch of images (DrQ-v2).")
    assert "Augmented images as flat f32 numpy array, same shape as input." in doc
    assert "images: flat f32 numpy array of shape (B * C * H * W,)" in doc
