"""Literal transcription of the breadth-first visit count, the oracle of the
differential tests."""
from collections import deque


def detect_only_once_visited_layer(pruning_candidate_ids, adj_list):
    visits = {}
    queue = deque()
    for key in adj_list.keys():
        visits[key] = 0
    for pruning_candidate_id in pruning_candidate_ids:
        visits[pruning_candidate_id] += 1
        queue.append(pruning_candidate_id)
        while len(queue) != 0:
            layer_id = queue.popleft()
            for next_layer_id in adj_list[layer_id]:
                if visits[next_layer_id] == 0:
                    queue.append(next_layer_id)
                visits[next_layer_id] += 1
    only_once_visited_layer_ids = []
    for pruning_candidate_id in pruning_candidate_ids:
        if visits[pruning_candidate_id] == 1:
            only_once_visited_layer_ids.append(pruning_candidate_id)
    return only_once_visited_layer_ids
