# A call of every function, method, property and constructor of _vesk_core, for test_stubs.py: it checks the
# runtime type of each result against the stub's annotation, and mypy checks each call against the stub. A
# callable the module gains needs a line here (the test fails on any public callable missing from the table),
# one per call: ("Class.method", lambda: obj.method(...)), or the bound method itself when it takes nothing
# (properties: a name in a properties(...) line).
# The calls run in the table's order, so a sample comes after the pushes that fill its buffer.
import functools
import os
from contextlib import ExitStack
from typing import Any, Callable

import numpy as np

import _vesk_core as vc

Call = tuple[str, Callable[[], object]]


class PythonEnv:
    """An environment of the Gymnasium interface, for GymEnv."""

    def step(self, action: Any) -> tuple[Any, float, bool, Any, dict[str, Any]]:
        return np.zeros(3), 1, False, np.bool_(True), {}

    def reset(self, seed: int | None = None) -> tuple[Any, dict[str, Any]]:
        return np.zeros(3), {}


def step_until_an_episode_ends(envs: vc.VecEnv) -> "vc._VecEnvStep":
    """The first step at which an episode ends, so that terminal_obs holds an array beside a None."""
    for _ in range(500):  # a cart pushed one way falls within a few dozen steps
        stepped = envs.step_all([0, 0])
        if any(obs is not None for obs in stepped["terminal_obs"]):
            break
    return stepped


def properties(name: str, obj: object, *members: str) -> list[Call]:
    """A read of each of the properties named."""
    return [(f"{name}.{member}", functools.partial(getattr, obj, member)) for member in members]


def saved_calls(name: str, obj: Any) -> list[Call]:
    """The state methods of a class that saves its state: a state, loaded back into the object, and what a
    pickle and the copies call."""
    state = obj.state_dict()
    return [
        (f"{name}.state_dict", obj.state_dict),
        (f"{name}.load_state_dict", lambda: obj.load_state_dict(state)),
        (f"{name}.__reduce_ex__", lambda: obj.__reduce_ex__(5)),
        (f"{name}.__copy__", obj.__copy__),
        (f"{name}.__deepcopy__", lambda: obj.__deepcopy__({})),
    ]


def policy_calls(backend: str, f32: np.ndarray[Any, np.dtype[np.float32]]) -> list[Call]:
    """ActorCritic's calls on one backend."""
    policy = vc.ActorCritic(backend, 4, 2)
    policy.learning_rate = np.float32(1e-3)  # the setter returns nothing; its type is mypy's to check
    return [
        ("ActorCritic", lambda: vc.ActorCritic(backend, 4, 2, hidden=8, lr=1e-3, seed=1)),
        ("ActorCritic.act", lambda: policy.act(f32[:8])),
        ("ActorCritic.value", lambda: policy.value(f32[:8])),
        ("ActorCritic.ppo_step", lambda: policy.ppo_step(f32[:8], 0 * f32[:2], -f32[:2], f32[:2], f32[:2], f32[:2])),
        ("ActorCritic.get_weights", policy.get_weights),
        ("ActorCritic.set_weights", lambda: policy.set_weights(policy.get_weights())),
        ("ActorCritic.learning_rate", lambda: policy.learning_rate),
        *saved_calls("ActorCritic", policy),
    ]


def calls(tmp_path: str, stack: ExitStack) -> list[Call]:
    """The table; `stack` stops what runs in the background however the calls end."""
    f32 = np.linspace(-1.0, 1.0, 16, dtype=np.float32)
    f64 = np.linspace(-1.0, 1.0, 16, dtype=np.float64)
    u32 = np.arange(1, 9, dtype=np.uint32)
    u64 = np.arange(4, dtype=np.uint64)
    u8 = np.zeros(16, np.uint8)
    zeros = np.zeros(4, np.float32)
    flags = np.zeros(12, np.uint8)
    flags[5] = flags[11] = 1

    cart = vc.CartPole(seed=1)
    envs = vc.VecEnv(2, seed=1)
    gym = vc.GymEnv(PythonEnv())
    table = vc.ExperienceTable(2, 1)
    replay = vc.ReplayBuffer(16, 2, 1)
    columns = vc.ReplayBuffer(16, 2, 1)
    goal = columns.register_column("goal", 2)
    columns.push(f32[:2], f32[:1], 1.0, False, False)
    prioritized = vc.PrioritizedReplayBuffer(16, 2, 1)
    mmap = vc.MmapReplayBuffer(2, 16, 2, 1, os.path.join(tmp_path, "cold"))
    stack.callback(mmap.close)
    offline = vc.OfflineDatasetBuffer(f32[:12].repeat(2), f32[:12].repeat(2), f32[:12], f32[:12], flags, u8[:12])
    store = vc.VarLenStore()
    tracker = vc.EpisodeTracker(16)
    sequences = vc.SequenceReplayBuffer(32, 2, 1)
    her = vc.HERBuffer(32, 4, 1, 2, 0, 2)
    for i, done in enumerate(flags):
        replay.push(f32[:2], f32[:1], 1.0, False, False)
        prioritized.push(f32[:2], f32[:1], 1.0, False, False)
        mmap.push(f32[:2], f32[:1], 1.0, False, False)
        tracker.notify_push(i, bool(done))
        sequences.push(f32[:2], f32[:2], f32[:1], 1.0, bool(done), False)
        her.push(f32[:4], f32[:4], f32[:1], 1.0, bool(done), False)
    dpo = vc.DPOPair(u32[:3], u32[:2], u32[:4])
    stats = vc.RunningStats()
    stats_vec = vc.RunningStatsVec(2)
    ema = vc.EmaRunningStats(0.1)
    cusum = vc.CusumDetector(0.0, 0.5, 5.0)
    weights = vc.ActorCritic("tensor", 4, 2).get_weights()
    collector = vc.PolicyCollector("CartPole-v1", 2, 4, 2, 4)
    stack.callback(collector.stop)
    batch = vc.RolloutBatch(f32[:4], f32[:1], f64[:1], f64[:1], f64[:1], f64[:1], 4, 1, 1, 1)
    pipeline = vc.Pipeline(2)

    return [
        ("CartPole", lambda: vc.CartPole(seed=1)),
        ("CartPole.step", lambda: cart.step(0)),
        ("CartPole.reset", lambda: cart.reset(seed=1)),
        ("CartPole.render", cart.render),
        *saved_calls("CartPole", cart),
        ("VecEnv", lambda: vc.VecEnv(2, seed=1, env_id="CartPole-v1")),
        ("VecEnv.num_envs", envs.num_envs),
        ("VecEnv.reset_all", lambda: envs.reset_all(seed=1)),
        ("VecEnv.step_all", lambda: step_until_an_episode_ends(envs)),
        ("VecEnv.action_space", lambda: envs.action_space),
        ("VecEnv.action_space", lambda: vc.VecEnv(1, env_id="HalfCheetah-v4").action_space),
        *saved_calls("VecEnv", envs),
        ("GymEnv", lambda: vc.GymEnv(PythonEnv())),
        ("GymEnv.step", lambda: gym.step(0)),
        ("GymEnv.reset", lambda: gym.reset(seed=1)),
        ("GymEnv.__reduce_ex__", lambda: gym.__reduce_ex__(5)),
        ("ExperienceTable", lambda: vc.ExperienceTable(2, 1)),
        ("ExperienceTable.push", lambda: table.push(f32[:2], f32[:1], 1.0, False, np.bool_(True), f32[:2])),
        ("ExperienceTable.__len__", lambda: len(table)),
        ("ExperienceTable.observations", table.observations),
        ("ExperienceTable.rewards", table.rewards),
        *saved_calls("ExperienceTable", table),
        ("ExperienceTable.clear", table.clear),
        ("ReplayBuffer", lambda: vc.ReplayBuffer(16, 2, 1)),
        ("ReplayBuffer.push", lambda: replay.push(f32[:2], f32[:1], np.float32(0.5), False, False, f32[:2])),
        ("ReplayBuffer.push_batch", lambda: replay.push_batch(f32[:8], f32[:8], f32[:4], f32[:4], u8[:4], u8[:4])),
        ("ReplayBuffer.__len__", lambda: len(replay)),
        ("ReplayBuffer.sample", lambda: replay.sample(4, 1)),
        ("ReplayBuffer.sample_recent", lambda: replay.sample_recent(4, 8, np.uint64(1))),
        ("ReplayBuffer.register_column", lambda: vc.ReplayBuffer(16, 2, 1).register_column("goal", 2)),
        ("ReplayBuffer.push_extra", lambda: columns.push_extra(goal, f32[:2])),
        *saved_calls("ReplayBuffer", columns),
        ("PrioritizedReplayBuffer", lambda: vc.PrioritizedReplayBuffer(16, 2, 1, alpha=0.5, beta=0.5)),
        ("PrioritizedReplayBuffer.push", lambda: prioritized.push(f32[:2], f32[:1], 1.0, False, False, priority=2)),
        ("PrioritizedReplayBuffer.__len__", lambda: len(prioritized)),
        ("PrioritizedReplayBuffer.sample", lambda: prioritized.sample(4)),
        ("PrioritizedReplayBuffer.update_priorities", lambda: prioritized.update_priorities(u64[:1], f64[-1:])),
        ("PrioritizedReplayBuffer.set_beta", lambda: prioritized.set_beta(0.6)),
        *saved_calls("PrioritizedReplayBuffer", prioritized),
        ("MmapReplayBuffer", lambda: vc.MmapReplayBuffer(2, 4, 2, 1, os.path.join(tmp_path, "other"))),
        ("MmapReplayBuffer.push", lambda: mmap.push(f32[:2], f32[:1], 1.0, False, False)),
        ("MmapReplayBuffer.push_batch", lambda: mmap.push_batch(f32[:8], f32[:8], f32[:4], f32[:4], zeros, zeros)),
        ("MmapReplayBuffer.__len__", lambda: len(mmap)),
        ("MmapReplayBuffer.sample", lambda: mmap.sample(4, 1)),
        ("MmapReplayBuffer.state_dict", mmap.state_dict),
        ("MmapReplayBuffer.load_state_dict", lambda: mmap.load_state_dict(mmap.state_dict())),
        ("MmapReplayBuffer.__reduce_ex__", lambda: mmap.__reduce_ex__(5)),  # refused: the file is its own
        ("MmapReplayBuffer.close", mmap.close),
        ("OfflineDatasetBuffer",
         lambda: vc.OfflineDatasetBuffer(f32[:2], f32[:2], f32[:1], f32[:1], u8[:1], u8[:1], True)),
        ("OfflineDatasetBuffer.__len__", lambda: len(offline)),
        ("OfflineDatasetBuffer.sample", lambda: offline.sample(4, 1)),
        ("OfflineDatasetBuffer.sample_trajectories", lambda: offline.sample_trajectories(2, 3, 1)),
        ("OfflineDatasetBuffer.n_episodes", offline.n_episodes),
        ("OfflineDatasetBuffer.stats", offline.stats),
        *saved_calls("OfflineDatasetBuffer", offline),
        ("VarLenStore", vc.VarLenStore),
        ("VarLenStore.push", lambda: store.push(u32[:3])),
        ("VarLenStore.num_sequences", store.num_sequences),
        ("VarLenStore.total_elements", store.total_elements),
        ("VarLenStore.get", lambda: store.get(0)),
        *saved_calls("VarLenStore", store),
        ("EpisodeTracker", lambda: vc.EpisodeTracker(16)),
        ("EpisodeTracker.num_complete_episodes", tracker.num_complete_episodes),
        ("EpisodeTracker.sample_windows", lambda: tracker.sample_windows(2, 3, 1)),
        ("EpisodeTracker.notify_push", lambda: tracker.notify_push(12, False)),
        ("EpisodeTracker.invalidate_overwritten", lambda: tracker.invalidate_overwritten(0, 1)),
        *saved_calls("EpisodeTracker", tracker),
        ("SequenceReplayBuffer", lambda: vc.SequenceReplayBuffer(32, 2, 1)),
        ("SequenceReplayBuffer.push", lambda: sequences.push(f32[:2], f32[:2], f32[:1], 1.0, False, False)),
        ("SequenceReplayBuffer.__len__", lambda: len(sequences)),
        ("SequenceReplayBuffer.num_complete_episodes", sequences.num_complete_episodes),
        ("SequenceReplayBuffer.sample_sequences", lambda: sequences.sample_sequences(2, 3, 1)),
        ("SequenceReplayBuffer.sample", lambda: sequences.sample(4, 1)),
        *saved_calls("SequenceReplayBuffer", sequences),
        ("HERBuffer", lambda: vc.HERBuffer(32, 4, 1, 2, 0, 2, strategy="final", k=2, goal_tolerance=0.1)),
        ("HERBuffer.push", lambda: her.push(f32[:4], f32[:4], f32[:1], 1.0, False, False)),
        ("HERBuffer.__len__", lambda: len(her)),
        ("HERBuffer.num_complete_episodes", her.num_complete_episodes),
        ("HERBuffer.sample", lambda: her.sample(4)),
        *saved_calls("HERBuffer", her),
        ("DPOPair", lambda: vc.DPOPair(u32[:3], u32[:2], u32[:4])),
        ("DPOPair.chosen_len", dpo.chosen_len),
        ("DPOPair.rejected_len", dpo.rejected_len),
        *saved_calls("DPOPair", dpo),
        ("RunningStats", vc.RunningStats),
        ("RunningStats.update", lambda: stats.update(np.float32(1.0))),
        ("RunningStats.batch_update", lambda: stats.batch_update(f64)),
        ("RunningStats.mean", stats.mean),
        ("RunningStats.var", stats.var),
        ("RunningStats.std", stats.std),
        ("RunningStats.normalize", lambda: stats.normalize(1)),
        ("RunningStats.count", stats.count),
        *saved_calls("RunningStats", stats),
        ("RunningStats.reset", stats.reset),
        ("RunningStatsVec", lambda: vc.RunningStatsVec(2)),
        ("RunningStatsVec.update", lambda: stats_vec.update(f64[:2])),
        ("RunningStatsVec.batch_update", lambda: stats_vec.batch_update(f64[:8], 4)),
        ("RunningStatsVec.mean", stats_vec.mean),
        ("RunningStatsVec.var", stats_vec.var),
        ("RunningStatsVec.std", stats_vec.std),
        ("RunningStatsVec.normalize", lambda: stats_vec.normalize(f64[:2])),
        ("RunningStatsVec.normalize_batch", lambda: stats_vec.normalize_batch(f64[:8], 4)),
        ("RunningStatsVec.count", stats_vec.count),
        ("RunningStatsVec.dim", stats_vec.dim),
        *saved_calls("RunningStatsVec", stats_vec),
        ("RunningStatsVec.reset", stats_vec.reset),
        ("EmaRunningStats", lambda: vc.EmaRunningStats(0.1)),
        ("EmaRunningStats.from_window", lambda: vc.EmaRunningStats.from_window(10)),
        ("EmaRunningStats.from_halflife", lambda: vc.EmaRunningStats.from_halflife(5.0)),
        ("EmaRunningStats.update", lambda: ema.update(1.0)),
        ("EmaRunningStats.batch_update", lambda: ema.batch_update(f64)),
        ("EmaRunningStats.normalize", lambda: ema.normalize(1.0)),
        *properties("EmaRunningStats", ema, "mean", "var", "std", "count", "alpha"),
        *saved_calls("EmaRunningStats", ema),
        ("EmaRunningStats.reset", ema.reset),
        ("CusumDetector", lambda: vc.CusumDetector(0.0, 0.5, 5.0)),
        ("CusumDetector.with_burnin", lambda: vc.CusumDetector.with_burnin(10, 0.5, 5.0)),
        ("CusumDetector.update", lambda: cusum.update(1.0)),
        ("CusumDetector.batch_update", lambda: cusum.batch_update(f64[:2])),  # no alarm: None
        ("CusumDetector.batch_update", lambda: cusum.batch_update(100 + f64)),  # an alarm: its index
        *properties("CusumDetector", cusum, "s_pos", "s_neg", "mu_0", "count", "alarm_count", "is_ready"),
        ("CusumDetector.set_mu", lambda: cusum.set_mu(0.5)),
        *saved_calls("CusumDetector", cusum),
        ("CusumDetector.reset", cusum.reset),
        ("CusumDetector.reset_with_burnin", cusum.reset_with_burnin),
        *policy_calls("tensor", f32),
        *policy_calls("graph", f32),
        ("PolicyCollector", lambda: vc.PolicyCollector("CartPole-v1", 1, 4, 2, 2, capacity=1)),
        ("PolicyCollector.recv", collector.recv),
        ("PolicyCollector.try_recv", collector.try_recv),
        ("PolicyCollector.__len__", lambda: len(collector)),
        ("PolicyCollector.get_weights", collector.get_weights),
        ("PolicyCollector.sync_weights", lambda: collector.sync_weights(weights)),
        ("PolicyCollector.__reduce_ex__", lambda: collector.__reduce_ex__(5)),  # refused: it holds a thread
        ("PolicyCollector.stop", collector.stop),
        ("RolloutBatch",
         lambda: vc.RolloutBatch(f32[:4], f32[:1], f64[:1], f64[:1], f64[:1], f64[:1], 4, 1, 1, 1, f64[:1])),
        *properties("RolloutBatch", batch, "observations", "actions", "rewards", "dones", "log_probs", "values",
                    "advantages", "returns", "obs_dim", "act_dim", "n_steps", "n_envs"),
        *saved_calls("RolloutBatch", batch),
        ("Pipeline", vc.Pipeline),
        ("Pipeline.send", lambda: pipeline.send(batch)),
        ("Pipeline.__len__", lambda: len(pipeline)),
        ("Pipeline.is_empty", pipeline.is_empty),
        ("Pipeline.__reduce_ex__", lambda: pipeline.__reduce_ex__(5)),  # refused: it serves threads
        ("Pipeline.recv", pipeline.recv),
        ("Pipeline.try_recv", pipeline.try_recv),
        ("compute_gae", lambda: vc.compute_gae(f64[:5], f64[:5], f64[:5] > 0, 0.0, 0.99, 0.95)),
        ("compute_gae", lambda: vc.compute_gae(f64[:5], f64[:5], 0 * f64[:5], 0.0, 0.99, 0.95)),
        ("compute_gae_batched", lambda: vc.compute_gae_batched(f64[:8], f64[:8], 0 * f64[:8], f64[:2], 4, 0.99, 0.95)),
        ("compute_gae_batched_f32",
         lambda: vc.compute_gae_batched_f32(f32[:8], f32[:8], 0 * f32[:8], f32[:2], 4, 0.99, 0.95)),
        ("compute_vtrace", lambda: vc.compute_vtrace(f32[:4], f32[:4], f32[:4], 0 * f32[:4], 0.0, 0.99)),
        ("pack_sequences", lambda: vc.pack_sequences([u32[:3], u32[:5]], 8)),
        ("random_shift_batch", lambda: vc.random_shift_batch(f32, 1, 1, 4, 4, 1, 1)),
        ("shape_rewards_pbrs", lambda: vc.shape_rewards_pbrs(f64[:3], f64[:3], f64[:3], 0.99, 0 * f64[:3])),
        ("compute_goal_distance_potentials",
         lambda: vc.compute_goal_distance_potentials(f64[:8], f64[:2], 4, 0, 2, 1.0)),
        ("reptile_update", lambda: vc.reptile_update(f32[:4].copy(), f32[4:8], 0.1)),
        ("polyak_update", lambda: vc.polyak_update(f32[:4].copy(), f32[4:8], 0.1)),
        ("average_weight_vectors", lambda: vc.average_weight_vectors(f32.reshape(4, 4))),
        ("py_sample_mixed", lambda: vc.py_sample_mixed(replay, replay, 0.5, 4, 1)),
        ("compute_group_advantages", lambda: vc.compute_group_advantages(f64[:4])),
        ("compute_batch_group_advantages", lambda: vc.compute_batch_group_advantages(f64[:4], 2)),
        ("compute_token_kl", lambda: vc.compute_token_kl(f64[:4], -f64[:4])),
        ("compute_token_kl_schulman", lambda: vc.compute_token_kl_schulman(f64[:4], -f64[:4])),
        ("compute_batch_token_kl", lambda: vc.compute_batch_token_kl(f64[:4], -f64[:4], 2)),
        ("compute_batch_token_kl_schulman", lambda: vc.compute_batch_token_kl_schulman(f64[:4], -f64[:4], 2)),
        ("compute_token_kl_f32", lambda: vc.compute_token_kl_f32(f32[:4], -f32[:4])),
        ("compute_token_kl_schulman_f32", lambda: vc.compute_token_kl_schulman_f32(f32[:4], -f32[:4])),
        ("compute_batch_token_kl_f32", lambda: vc.compute_batch_token_kl_f32(f32[:4], -f32[:4], 2)),
        ("compute_batch_token_kl_schulman_f32", lambda: vc.compute_batch_token_kl_schulman_f32(f32[:4], -f32[:4], 2)),
        ("get_num_threads", vc.get_num_threads),
        ("set_num_threads", lambda: vc.set_num_threads(vc.get_num_threads())),
    ]
