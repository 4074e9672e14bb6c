# The types of _vesk_core for editors and type checkers; tests/test_stubs.py fails when they drift from the module.
#
# Parameter names and defaults are those of the module's text signatures. Integer parameters take any object
# with __index__ (a NumPy integer too), float parameters any object with __float__, flags a bool or NumPy
# bool, never an int; array parameters a NumPy array of exactly the dtype named, 1-D unless said otherwise,
# never a list. Every class is final. The TypedDicts exist for type checkers only (import them under
# `if TYPE_CHECKING:`): their leading underscore says that the module has no such name, and stubtest, which
# compares the stub with the module, passes over private names.
from typing import Any, Literal, Mapping, NoReturn, Self, Sequence, SupportsFloat, SupportsIndex, TypedDict, final

import numpy as np
from numpy.typing import NDArray

_F32 = NDArray[np.float32]
_F64 = NDArray[np.float64]
_U8 = NDArray[np.uint8]
_U32 = NDArray[np.uint32]
_U64 = NDArray[np.uint64]
_Flag = bool | np.bool_

__all__ = [
    "CartPole",
    "VecEnv",
    "GymEnv",
    "ExperienceTable",
    "ReplayBuffer",
    "PrioritizedReplayBuffer",
    "MmapReplayBuffer",
    "OfflineDatasetBuffer",
    "VarLenStore",
    "EpisodeTracker",
    "SequenceReplayBuffer",
    "HERBuffer",
    "DPOPair",
    "RunningStats",
    "RunningStatsVec",
    "EmaRunningStats",
    "CusumDetector",
    "ActorCritic",
    "PolicyCollector",
    "RolloutBatch",
    "Pipeline",
    "compute_gae",
    "compute_gae_batched",
    "compute_gae_batched_f32",
    "compute_vtrace",
    "pack_sequences",
    "random_shift_batch",
    "shape_rewards_pbrs",
    "compute_goal_distance_potentials",
    "reptile_update",
    "polyak_update",
    "average_weight_vectors",
    "py_sample_mixed",
    "compute_group_advantages",
    "compute_token_kl",
    "compute_batch_group_advantages",
    "compute_token_kl_schulman",
    "compute_batch_token_kl",
    "compute_batch_token_kl_schulman",
    "compute_token_kl_f32",
    "compute_token_kl_schulman_f32",
    "compute_batch_token_kl_f32",
    "compute_batch_token_kl_schulman_f32",
    "set_num_threads",
    "get_num_threads",
]

# The state methods of every class that saves its state (the bases exist for type checkers only). A class of
# _SavedState alone refuses pickles and copies (MmapReplayBuffer), as the classes of _Uncopyable do.
class _Uncopyable:
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn: ...

class _SavedState:
    def state_dict(self) -> dict[str, NDArray[Any]]: ...
    def load_state_dict(self, state: Mapping[str, NDArray[Any]]) -> None: ...

class _Saved(_SavedState):
    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any) -> Self: ...

def _restore(state: Mapping[str, NDArray[Any]]) -> Any: ...
def _construct(name: str, args: tuple[Any, ...]) -> Any: ...

# Dicts with fixed keys. A ReplayBuffer's samples are plain dicts instead: its registered extra columns
# become keys of their own.

class _CartPoleStep(TypedDict):
    obs: _F32
    reward: float
    terminated: bool
    truncated: bool

class _GymEnvStep(TypedDict):
    obs: Any  # whatever the wrapped environment's step returned
    reward: float
    terminated: bool
    truncated: bool

class _VecEnvStep(TypedDict):
    obs: _F32  # (n, obs_dim)
    rewards: _F64
    terminated: _U8
    truncated: _U8
    terminal_obs: list[_F32 | None]  # the last observation of each episode that ended, else None

class _DiscreteSpace(TypedDict):
    type: Literal["discrete"]
    n: int

class _BoxSpace(TypedDict):
    type: Literal["box"]
    shape: list[int]
    low: list[float]
    high: list[float]

class _MultiDiscreteSpace(TypedDict):
    type: Literal["multi_discrete"]
    nvec: list[int]

class _Sample(TypedDict):
    obs: _F32  # (batch, obs_dim)
    next_obs: _F32
    actions: _F32  # (batch,) when act_dim is 1, else (batch, act_dim)
    rewards: _F32
    terminated: _U8
    truncated: _U8

class _PrioritizedSample(_Sample):
    weights: _F32
    indices: _U64

class _OfflineSample(TypedDict):
    obs: _F32
    next_obs: _F32
    actions: _F32
    rewards: _F32
    terminated: _F32  # 0.0 or 1.0

class _Trajectories(TypedDict):
    obs: _F32  # (batch, seq_len, obs_dim)
    actions: _F32  # (batch, seq_len, act_dim)
    rewards: _F32  # (batch, seq_len), as are the rest
    returns_to_go: _F32
    timesteps: _U32
    mask: _U8

class _DatasetStats(TypedDict):
    n_transitions: int
    n_episodes: int
    obs_dim: int
    act_dim: int
    mean_return: float
    std_return: float
    min_return: float
    max_return: float
    mean_episode_length: float

class _Sequences(TypedDict):
    obs: _F32  # (batch, seq_len, obs_dim)
    next_obs: _F32
    actions: _F32  # (batch, seq_len, act_dim)
    rewards: _F32  # (batch, seq_len), as are the flags
    terminated: _U8
    truncated: _U8

class _PPOStats(TypedDict):
    policy_loss: float
    value_loss: float
    entropy: float
    approx_kl: float
    clip_fraction: float

class _CollectorBatch(TypedDict):
    observations: _F32  # time-major, n_steps * n_envs * obs_dim
    actions: _F32
    rewards: _F64
    dones: _F64
    log_probs: _F64
    values: _F64
    advantages: _F64
    returns: _F64
    obs_dim: int
    act_dim: int
    n_steps: int
    n_envs: int

class _PackedBin(TypedDict):
    input_ids: _U32
    attention_mask: _U32
    position_ids: _U32
    sequence_starts: _U64

# Environments

@final
class CartPole(_Saved):
    def __new__(cls, seed: SupportsIndex | None = None) -> CartPole: ...
    def step(self, action: SupportsIndex) -> _CartPoleStep: ...
    def reset(self, seed: SupportsIndex | None = None) -> _F32: ...
    def render(self) -> str | None: ...

@final
class VecEnv(_Saved):
    def __new__(cls, n: SupportsIndex, seed: SupportsIndex | None = None, env_id: str | None = None) -> VecEnv: ...
    def num_envs(self) -> int: ...
    # Discrete actions: a sequence of ints or an integer array; continuous: a float32 array, (n,) or
    # (n, action_dim).
    def step_all(
        self, actions: Sequence[SupportsIndex] | NDArray[np.integer[Any]] | NDArray[np.float32]
    ) -> _VecEnvStep: ...
    def reset_all(self, seed: SupportsIndex | None = None) -> _F32: ...
    @property
    def action_space(self) -> _DiscreteSpace | _BoxSpace | _MultiDiscreteSpace: ...

@final
class GymEnv:
    def __new__(cls, env: Any) -> GymEnv: ...
    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]: ...
    def step(self, action: Any) -> _GymEnvStep: ...
    def reset(self, seed: SupportsIndex | None = None) -> Any: ...

# Buffers

@final
class ExperienceTable(_Saved):
    def __new__(cls, obs_dim: SupportsIndex, act_dim: SupportsIndex) -> ExperienceTable: ...
    def __len__(self) -> int: ...
    def push(
        self,
        obs: _F32,
        action: _F32,
        reward: SupportsFloat,
        terminated: _Flag,
        truncated: _Flag,
        next_obs: _F32 | None = None,
    ) -> None: ...
    def observations(self) -> _F32: ...
    def rewards(self) -> _F32: ...
    def clear(self) -> None: ...

@final
class ReplayBuffer(_Saved):
    def __new__(cls, capacity: SupportsIndex, obs_dim: SupportsIndex, act_dim: SupportsIndex) -> ReplayBuffer: ...
    def __len__(self) -> int: ...
    def register_column(self, name: str, dim: SupportsIndex) -> int: ...
    def push_extra(self, handle: SupportsIndex, values: _F32) -> None: ...
    def push(
        self,
        obs: _F32,
        action: _F32,
        reward: SupportsFloat,
        terminated: _Flag,
        truncated: _Flag,
        next_obs: _F32 | None = None,
    ) -> None: ...
    def push_batch(
        self, obs: _F32, next_obs: _F32, actions: _F32, rewards: _F32, terminated: _U8, truncated: _U8
    ) -> None: ...
    # The keys of _Sample, then one per registered column.
    def sample(self, batch_size: SupportsIndex, seed: SupportsIndex) -> dict[str, NDArray[Any]]: ...
    def sample_recent(
        self, batch_size: SupportsIndex, window_size: SupportsIndex, seed: SupportsIndex
    ) -> dict[str, NDArray[Any]]: ...

@final
class PrioritizedReplayBuffer(_Saved):
    def __new__(
        cls,
        capacity: SupportsIndex,
        obs_dim: SupportsIndex,
        act_dim: SupportsIndex,
        alpha: SupportsFloat = 0.6,
        beta: SupportsFloat = 0.4,
    ) -> PrioritizedReplayBuffer: ...
    def __len__(self) -> int: ...
    def push(
        self,
        obs: _F32,
        action: _F32,
        reward: SupportsFloat,
        terminated: _Flag,
        truncated: _Flag,
        next_obs: _F32 | None = None,
        priority: SupportsFloat = 1.0,
    ) -> None: ...
    def sample(self, batch_size: SupportsIndex, seed: SupportsIndex = 42) -> _PrioritizedSample: ...
    def update_priorities(self, indices: _U64, priorities: _F64) -> None: ...
    def set_beta(self, beta: SupportsFloat) -> None: ...

@final
class MmapReplayBuffer(_SavedState, _Uncopyable):
    def __new__(
        cls,
        hot_capacity: SupportsIndex,
        total_capacity: SupportsIndex,
        obs_dim: SupportsIndex,
        act_dim: SupportsIndex,
        cold_path: str,
    ) -> MmapReplayBuffer: ...
    def __len__(self) -> int: ...
    def push(
        self,
        obs: _F32,
        action: _F32,
        reward: SupportsFloat,
        terminated: _Flag,
        truncated: _Flag,
        next_obs: _F32 | None = None,
    ) -> None: ...
    # The flags as float32 0.0 or 1.0.
    def push_batch(
        self, obs: _F32, next_obs: _F32, actions: _F32, rewards: _F32, terminated: _F32, truncated: _F32
    ) -> None: ...
    def sample(self, batch_size: SupportsIndex, seed: SupportsIndex) -> _Sample: ...
    def close(self) -> None: ...

@final
class OfflineDatasetBuffer(_Saved):
    def __new__(
        cls,
        obs: _F32,
        next_obs: _F32,
        actions: _F32,
        rewards: _F32,
        terminated: _U8,
        truncated: _U8,
        normalize: _Flag = False,
    ) -> OfflineDatasetBuffer: ...
    def __len__(self) -> int: ...
    def sample(self, batch_size: SupportsIndex, seed: SupportsIndex) -> _OfflineSample: ...
    def sample_trajectories(self, batch_size: SupportsIndex, seq_len: SupportsIndex, seed: SupportsIndex) -> _Trajectories: ...
    def n_episodes(self) -> int: ...
    def stats(self) -> _DatasetStats: ...

@final
class VarLenStore(_Saved):
    def __new__(cls) -> VarLenStore: ...
    def push(self, seq: _U32) -> None: ...
    def num_sequences(self) -> int: ...
    def total_elements(self) -> int: ...
    def get(self, index: SupportsIndex) -> _U32: ...

@final
class EpisodeTracker(_Saved):
    def __new__(cls, ring_capacity: SupportsIndex) -> EpisodeTracker: ...
    def notify_push(self, write_pos: SupportsIndex, done: _Flag) -> None: ...
    def invalidate_overwritten(self, write_pos: SupportsIndex, count: SupportsIndex) -> None: ...
    def num_complete_episodes(self) -> int: ...
    # (episode_idx, ring_start, length) of each window.
    def sample_windows(
        self, batch_size: SupportsIndex, seq_len: SupportsIndex, seed: SupportsIndex
    ) -> list[tuple[int, int, int]]: ...

@final
class SequenceReplayBuffer(_Saved):
    def __new__(cls, capacity: SupportsIndex, obs_dim: SupportsIndex, act_dim: SupportsIndex) -> SequenceReplayBuffer: ...
    def __len__(self) -> int: ...
    def num_complete_episodes(self) -> int: ...
    def push(
        self, obs: _F32, next_obs: _F32, action: _F32, reward: SupportsFloat, terminated: _Flag, truncated: _Flag
    ) -> None: ...
    def sample_sequences(self, batch_size: SupportsIndex, seq_len: SupportsIndex, seed: SupportsIndex) -> _Sequences: ...
    def sample(self, batch_size: SupportsIndex, seed: SupportsIndex) -> _Sample: ...

@final
class HERBuffer(_Saved):
    def __new__(
        cls,
        capacity: SupportsIndex,
        obs_dim: SupportsIndex,
        act_dim: SupportsIndex,
        goal_dim: SupportsIndex,
        achieved_goal_start: SupportsIndex,
        desired_goal_start: SupportsIndex,
        strategy: str = "future",
        k: SupportsIndex = 4,
        goal_tolerance: SupportsFloat = 0.05,
    ) -> HERBuffer: ...
    def __len__(self) -> int: ...
    def num_complete_episodes(self) -> int: ...
    def push(
        self, obs: _F32, next_obs: _F32, action: _F32, reward: SupportsFloat, terminated: _Flag, truncated: _Flag
    ) -> None: ...
    def sample(self, batch_size: SupportsIndex, her_ratio: SupportsFloat = 0.8, seed: SupportsIndex = 42) -> _Sample: ...

# Language-model post-training

@final
class DPOPair(_Saved):
    def __new__(cls, prompt_tokens: _U32, chosen_tokens: _U32, rejected_tokens: _U32) -> DPOPair: ...
    def chosen_len(self) -> int: ...
    def rejected_len(self) -> int: ...

# Training statistics

@final
class RunningStats(_Saved):
    def __new__(cls) -> RunningStats: ...
    def update(self, value: SupportsFloat) -> None: ...
    def batch_update(self, values: _F64) -> None: ...
    def mean(self) -> float: ...
    def var(self) -> float: ...
    def std(self) -> float: ...
    def normalize(self, value: SupportsFloat) -> float: ...
    def count(self) -> int: ...
    def reset(self) -> None: ...

@final
class RunningStatsVec(_Saved):
    def __new__(cls, dim: SupportsIndex) -> RunningStatsVec: ...
    def update(self, values: _F64) -> None: ...
    def batch_update(self, data: _F64, batch_size: SupportsIndex) -> None: ...
    def mean(self) -> _F64: ...
    def var(self) -> _F64: ...
    def std(self) -> _F64: ...
    def normalize(self, values: _F64) -> _F64: ...
    def normalize_batch(self, data: _F64, batch_size: SupportsIndex) -> _F64: ...
    def count(self) -> int: ...
    def dim(self) -> int: ...
    def reset(self) -> None: ...

@final
class EmaRunningStats(_Saved):
    def __new__(cls, alpha: SupportsFloat) -> EmaRunningStats: ...
    @staticmethod
    def from_window(window: SupportsIndex) -> EmaRunningStats: ...
    @staticmethod
    def from_halflife(halflife: SupportsFloat) -> EmaRunningStats: ...
    def update(self, value: SupportsFloat) -> None: ...
    def batch_update(self, values: _F64) -> None: ...
    def normalize(self, value: SupportsFloat) -> float: ...
    def reset(self) -> None: ...
    @property
    def mean(self) -> float: ...
    @property
    def var(self) -> float: ...
    @property
    def std(self) -> float: ...
    @property
    def count(self) -> int: ...
    @property
    def alpha(self) -> float: ...

@final
class CusumDetector(_Saved):
    def __new__(cls, mu_0: SupportsFloat, delta: SupportsFloat, h: SupportsFloat) -> CusumDetector: ...
    @staticmethod
    def with_burnin(burnin: SupportsIndex, delta: SupportsFloat, h: SupportsFloat) -> CusumDetector: ...
    def update(self, value: SupportsFloat) -> bool: ...
    def batch_update(self, values: _F64) -> int | None: ...
    def reset(self) -> None: ...
    def reset_with_burnin(self) -> None: ...
    def set_mu(self, mu_0: SupportsFloat) -> None: ...
    @property
    def s_pos(self) -> float: ...
    @property
    def s_neg(self) -> float: ...
    @property
    def mu_0(self) -> float: ...
    @property
    def count(self) -> int: ...
    @property
    def alarm_count(self) -> int: ...
    @property
    def is_ready(self) -> bool: ...

# Policies and the rollout pipeline

# ActorCritic.learning_rate: read as a float, set from any object with __float__. A descriptor rather than a
# property, as mypy before 1.16 checks an assignment to a property against the getter's type.
@final
class _LearningRate:
    def __get__(self, instance: ActorCritic, owner: type[ActorCritic] | None = None) -> float: ...
    def __set__(self, instance: ActorCritic, value: SupportsFloat) -> None: ...

@final
class ActorCritic(_Saved):
    def __new__(
        cls,
        backend: str,
        obs_dim: SupportsIndex,
        n_actions: SupportsIndex,
        hidden: SupportsIndex = 64,
        lr: SupportsFloat = 2.5e-4,
        seed: SupportsIndex = 42,
        init_seed: SupportsIndex | None = None,
    ) -> ActorCritic: ...
    # obs: batch * obs_dim values, row after row; actions and log-probabilities come back one per row.
    def act(self, obs: _F32) -> tuple[_F32, _F32]: ...
    def value(self, obs: _F32) -> _F32: ...
    def ppo_step(
        self,
        obs: _F32,
        actions: _F32,
        old_log_probs: _F32,
        advantages: _F32,
        returns: _F32,
        old_values: _F32,
        clip_eps: SupportsFloat = 0.2,
        vf_coef: SupportsFloat = 0.5,
        ent_coef: SupportsFloat = 0.01,
        max_grad_norm: SupportsFloat = 0.5,
        clip_vloss: _Flag = True,
    ) -> _PPOStats: ...
    # The layout of PolicyCollector's weights.
    def get_weights(self) -> _F32: ...
    def set_weights(self, weights: _F32) -> None: ...
    learning_rate: _LearningRate

@final
class PolicyCollector(_Uncopyable):
    def __new__(
        cls,
        env_id: str,
        n_envs: SupportsIndex,
        obs_dim: SupportsIndex,
        n_actions: SupportsIndex,
        n_steps: SupportsIndex,
        hidden: SupportsIndex = 64,
        lr: SupportsFloat = 2.5e-4,
        gamma: SupportsFloat = 0.99,
        gae_lambda: SupportsFloat = 0.95,
        seed: SupportsIndex = 42,
        capacity: SupportsIndex = 2,
    ) -> PolicyCollector: ...
    def __len__(self) -> int: ...
    def recv(self) -> _CollectorBatch: ...
    def try_recv(self) -> _CollectorBatch | None: ...
    def sync_weights(self, weights: _F32) -> None: ...
    def get_weights(self) -> _F32: ...
    def stop(self) -> None: ...

@final
class RolloutBatch(_Saved):
    def __new__(
        cls,
        observations: _F32,
        actions: _F32,
        rewards: _F64,
        dones: _F64,
        advantages: _F64,
        returns: _F64,
        obs_dim: SupportsIndex,
        act_dim: SupportsIndex,
        n_steps: SupportsIndex,
        n_envs: SupportsIndex,
        log_probs: _F64 | None = None,
        values: _F64 | None = None,
    ) -> RolloutBatch: ...
    @property
    def observations(self) -> _F32: ...
    @property
    def actions(self) -> _F32: ...
    @property
    def rewards(self) -> _F64: ...
    @property
    def dones(self) -> _F64: ...
    @property
    def log_probs(self) -> _F64: ...
    @property
    def values(self) -> _F64: ...
    @property
    def advantages(self) -> _F64: ...
    @property
    def returns(self) -> _F64: ...
    @property
    def obs_dim(self) -> int: ...
    @property
    def act_dim(self) -> int: ...
    @property
    def n_steps(self) -> int: ...
    @property
    def n_envs(self) -> int: ...

@final
class Pipeline(_Uncopyable):
    def __new__(cls, capacity: SupportsIndex = 4) -> Pipeline: ...
    def __len__(self) -> int: ...
    def send(self, batch: RolloutBatch) -> None: ...
    def recv(self) -> RolloutBatch: ...
    def try_recv(self) -> RolloutBatch | None: ...
    def is_empty(self) -> bool: ...

# Advantage estimation

# dones: float64 or bool flags, 1-D.
def compute_gae(
    rewards: _F64,
    values: _F64,
    dones: _F64 | NDArray[np.bool_],
    last_value: SupportsFloat,
    gamma: SupportsFloat,
    lam: SupportsFloat,
) -> tuple[_F64, _F64]: ...
def compute_gae_batched(
    rewards: _F64,
    values: _F64,
    dones: _F64,
    last_values: _F64,
    n_steps: SupportsIndex,
    gamma: SupportsFloat,
    lam: SupportsFloat,
) -> tuple[_F64, _F64]: ...
def compute_gae_batched_f32(
    rewards: _F32,
    values: _F32,
    dones: _F32,
    last_values: _F32,
    n_steps: SupportsIndex,
    gamma: SupportsFloat,
    lam: SupportsFloat,
) -> tuple[_F32, _F32]: ...
def compute_vtrace(
    log_rhos: _F32,
    rewards: _F32,
    values: _F32,
    dones: _F32,
    bootstrap_value: SupportsFloat,
    gamma: SupportsFloat,
    rho_bar: SupportsFloat = 1.0,
    c_bar: SupportsFloat = 1.0,
) -> tuple[_F32, _F32]: ...

# Training computations

# A sequence of 1-D arrays, or a 2-D array, one sequence per row.
def pack_sequences(sequences: Sequence[_U32] | _U32, max_length: SupportsIndex) -> list[_PackedBin]: ...
def random_shift_batch(
    images: _F32,
    batch_size: SupportsIndex,
    channels: SupportsIndex,
    height: SupportsIndex,
    width: SupportsIndex,
    pad: SupportsIndex,
    seed: SupportsIndex,
) -> _F32: ...
def shape_rewards_pbrs(
    rewards: _F64, potentials_current: _F64, potentials_next: _F64, gamma: SupportsFloat, dones: _F64
) -> _F64: ...
def compute_goal_distance_potentials(
    observations: _F64,
    goal: _F64,
    obs_dim: SupportsIndex,
    goal_start: SupportsIndex,
    goal_dim: SupportsIndex,
    scale: SupportsFloat,
) -> _F64: ...
# The two updates write into their first argument, which must be contiguous and writeable.
def reptile_update(meta_params: _F32, task_params: _F32, meta_lr: SupportsFloat) -> None: ...
def polyak_update(target: _F32, source: _F32, tau: SupportsFloat) -> None: ...
# A sequence of 1-D arrays, or a 2-D array, one vector per row.
def average_weight_vectors(vectors: Sequence[_F32] | _F32) -> _F32: ...
def py_sample_mixed(
    buffer_a: ReplayBuffer, buffer_b: ReplayBuffer, ratio: SupportsFloat, batch_size: SupportsIndex, seed: SupportsIndex
) -> dict[str, NDArray[Any]]: ...

# Language-model post-training

def compute_group_advantages(rewards: _F64) -> _F64: ...
def compute_token_kl(log_probs_policy: _F64, log_probs_ref: _F64) -> float: ...
def compute_batch_group_advantages(rewards: _F64, group_size: SupportsIndex) -> _F64: ...
def compute_token_kl_schulman(log_probs_policy: _F64, log_probs_ref: _F64) -> float: ...
def compute_batch_token_kl(log_probs_policy: _F64, log_probs_ref: _F64, seq_len: SupportsIndex) -> _F64: ...
def compute_batch_token_kl_schulman(log_probs_policy: _F64, log_probs_ref: _F64, seq_len: SupportsIndex) -> _F64: ...
def compute_token_kl_f32(log_probs_policy: _F32, log_probs_ref: _F32) -> float: ...
def compute_token_kl_schulman_f32(log_probs_policy: _F32, log_probs_ref: _F32) -> float: ...
def compute_batch_token_kl_f32(log_probs_policy: _F32, log_probs_ref: _F32, seq_len: SupportsIndex) -> _F32: ...
def compute_batch_token_kl_schulman_f32(log_probs_policy: _F32, log_probs_ref: _F32, seq_len: SupportsIndex) -> _F32: ...

# The thread pool

def set_num_threads(n: SupportsIndex) -> None: ...
def get_num_threads() -> int: ...
