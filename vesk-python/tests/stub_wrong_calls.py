# Calls that a type checker must flag against _vesk_core.pyi, each marked with the error code expected on its
# line, among calls it must accept unmarked; read by test_stubs.py with mypy, never run.
import numpy as np

import _vesk_core as vc

obs = np.zeros(4, np.float32)
action = np.zeros(1, np.float32)
rewards = np.zeros(8)

buf = vc.ReplayBuffer(1000, 4, 1)
buf.push(obs, action, np.float32(1.0), np.bool_(False), False, next_obs=obs)
buf.sample(batch=4, seed=1)  # E: call-arg
buf.sample(np.int64(4), seed=1)
vc.ReplayBuffer("1000", 4, 1)  # E: arg-type
buf.push(np.zeros(4), action, 1.0, False, False)  # E: arg-type
buf.push(obs, action, "1.0", False, False)  # E: arg-type
buf.push(obs, action, 1.0, 0, False)  # E: arg-type

vc.compute_gae(rewards, rewards, rewards, 0.0, 0.99)  # E: call-arg
advantages, returns = vc.compute_gae(rewards, rewards, rewards > 0, 0.0, 0.99, 0.95)
advantages.astype(np.float32)

prioritized = vc.PrioritizedReplayBuffer(1000, 4, 1)
prioritized.sample(32)["dones"]  # E: typeddict-item
prioritized.update_priorities(prioritized.sample(32)["indices"], np.ones(32))

collector = vc.PolicyCollector("CartPole-v1", 8, 4, 2, 128)
batch = collector.recv()
batch["n_steps"] + batch["n_envs"]
batch["observation"]  # E: typeddict-item
collector.sync_weights(batch["advantages"])  # E: arg-type

policy = vc.ActorCritic("tensor", 4, 2)
policy.ppo_step(obs, action, action, action, action, action)["loss"]  # E: typeddict-item
policy.learning_rate = 1e-4
policy.learning_rate = np.float32(1e-3)
policy.learning_rate = "1e-3"  # E: assignment
policy.learning_rate.hex()
vc.average_weight_vectors([obs, obs])
vc.average_weight_vectors(np.ones((2, 3), np.float32))
vc.average_weight_vectors(np.ones((2, 3)))  # E: arg-type
vc.pack_sequences(np.ones((2, 3), np.uint32), 8)
vc.RolloutBatch(obs, action, rewards, rewards, rewards, rewards, 4, 1, 1, 1).n_envs = 2  # E: misc

space = vc.VecEnv(8, env_id="Pendulum-v1").action_space
if space["type"] == "box":
    space["high"]
space["high"]  # E: typeddict-item

vc.Pipeline().send({"obs": obs})  # E: arg-type


class Stats(vc.RunningStats):  # E: misc
    pass
