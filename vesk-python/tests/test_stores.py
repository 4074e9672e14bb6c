# VarLenStore and ExperienceTable: the append-only stores.
import numpy as np
import pytest

import _vesk_core as vc

f32 = np.float32


def test_class_facts():
    assert vc.VarLenStore.__text_signature__ == "()"
    assert vc.VarLenStore.__doc__ == "Variable-length sequence storage for NLP / LLM token sequences."
    assert not hasattr(vc.VarLenStore, "__len__")
    sigs = {"push": "($self, seq)", "get": "($self, index)", "num_sequences": "($self)", "total_elements": "($self)"}
    for name, sig in sigs.items():
        assert getattr(vc.VarLenStore, name).__text_signature__ == sig
    assert vc.ExperienceTable.__text_signature__ == "(obs_dim, act_dim)"
    assert vc.ExperienceTable.__doc__ == (
        "Append-only table of experience transitions for on-policy algorithms.\n\n"
        "Stores observations, actions, rewards, and done flags in columnar layout.\nCleared after each training epoch.")
    assert vc.ExperienceTable.push.__doc__ == "Push a transition. ``next_obs`` is optional for on-policy use."
    assert vc.ExperienceTable.observations.__doc__ == "Return observations as a numpy array with shape (n, obs_dim)."
    assert vc.ExperienceTable.rewards.__doc__ == "Return rewards as a numpy array with shape (n,)."
    assert vc.ExperienceTable.clear.__text_signature__ == "($self)"
    for cls in (vc.VarLenStore, vc.ExperienceTable):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_var_len_store_round_trip():
    seqs = [np.array([3, 1, 4], np.uint32), np.array([], np.uint32), np.array([2**32 - 1, 0], np.uint32)]
    store = vc.VarLenStore()
    assert (store.num_sequences(), store.total_elements()) == (0, 0)
    with pytest.raises(RuntimeError, match="^index out of range$"):
        store.get(0)
    for s in seqs:
        store.push(s)
    assert (store.num_sequences(), store.total_elements()) == (3, 5)
    for i, s in enumerate(seqs):
        got = store.get(i)
        assert got.dtype == np.uint32
        np.testing.assert_array_equal(got, s)
    with pytest.raises(RuntimeError, match="^index out of range$"):
        store.get(3)
    store.get(0)[:] = 7
    np.testing.assert_array_equal(store.get(0), seqs[0])


@pytest.mark.parametrize("arg, exc, text", [
    (np.array([1, 2], np.int64), TypeError, "^argument 'seq': 'ndarray' object cannot be converted"),
    (np.ones(2, f32), TypeError, "^argument 'seq': "),
    (np.ones((2, 2), np.uint32), TypeError, "^argument 'seq': "),
    (np.arange(6, dtype=np.uint32)[::2], TypeError, "^The given array is not contiguous$"),
])
def test_var_len_store_refusals(arg, exc, text):
    store = vc.VarLenStore()
    with pytest.raises(exc, match=text):
        store.push(arg)
    assert store.num_sequences() == 0
    with pytest.raises(OverflowError):
        store.get(-1)


def test_experience_table_matches_numpy_columns():
    rng = np.random.default_rng(0)
    obs = rng.normal(size=(5, 3)).astype(f32)
    rewards = rng.normal(size=5)
    table = vc.ExperienceTable(3, 2)
    assert len(table) == 0 and table.observations().shape == (0, 3) and table.rewards().shape == (0,)
    for i in range(5):
        nxt = obs[i] + 1 if i % 2 else None
        table.push(obs[i], np.zeros(2, f32), rewards[i], i == 4, False, nxt)
    assert len(table) == 5
    np.testing.assert_array_equal(table.observations(), obs)
    got = table.rewards()
    assert got.dtype == f32
    np.testing.assert_array_equal(got, rewards.astype(f32))
    got[:] = 0
    np.testing.assert_array_equal(table.rewards(), rewards.astype(f32))

    table.clear()
    assert len(table) == 0 and table.observations().shape == (0, 3)
    table.push(obs[0], np.zeros(2, f32), 1.0, False, False)
    np.testing.assert_array_equal(table.observations(), obs[:1])


@pytest.mark.parametrize("obs, action, nxt, text", [
    (2, 1, 3, r"^Shape mismatch: expected obs_dim=3, got obs.len\(\)=2$"),
    (3, 1, 4, r"^Shape mismatch: expected obs_dim=3, got next_obs.len\(\)=4$"),
    (3, 2, 3, r"^Shape mismatch: expected act_dim=1, got action.len\(\)=2$"),
])
def test_experience_table_length_checks(obs, action, nxt, text):
    table = vc.ExperienceTable(3, 1)
    table.push(np.ones(3, f32), np.ones(1, f32), 0.0, False, False)
    with pytest.raises(RuntimeError, match=text):
        table.push(np.ones(obs, f32), np.ones(action, f32), 0.0, False, False, np.ones(nxt, f32))
    assert len(table) == 1 and table.observations().shape == (1, 3)


def test_experience_table_conversions():
    table = vc.ExperienceTable(0, 0)
    for _ in range(3):
        table.push(np.zeros(0, f32), np.zeros(0, f32), 1, np.bool_(True), False)
    assert table.observations().shape == (3, 0)
    with pytest.raises(TypeError, match="^argument 'terminated': "):
        table.push(np.zeros(0, f32), np.zeros(0, f32), 0.0, 1, False)
    with pytest.raises(TypeError, match="^argument 'reward': "):
        table.push(np.zeros(0, f32), np.zeros(0, f32), "x", True, False)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vc.ExperienceTable(2, 1).push(np.ones(4, f32)[::2], np.ones(1, f32), 0.0, False, False)
    assert len(table) == 3
