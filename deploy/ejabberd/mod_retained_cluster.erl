%% Makes a value retained on one node of an ejabberd cluster readable on every node.
%% mod_mqtt (ejabberd 23.01) keeps the shared database of retained messages, but finds them
%% through an index of topics local to each node, filled from that database only when the node
%% starts: a topic first retained on node A after node B started is never sent to B's
%% subscribers as retained. This module tells the other nodes of each retained topic that
%% appears or goes, as mod_mqtt does locally.
%% Build: ERL_LIBS=/usr/lib/x86_64-linux-gnu erlc -o DIR mod_retained_cluster.erl
-module(mod_retained_cluster).
-behaviour(gen_mod).

-export([start/2, stop/1, reload/3, depends/2, mod_options/1, mod_doc/0]).
-export([mqtt_publish/3]).

-include_lib("ejabberd/include/mqtt.hrl").

start(Host, _Opts) ->
    ejabberd_hooks:add(mqtt_publish, Host, ?MODULE, mqtt_publish, 50).

stop(Host) ->
    ejabberd_hooks:delete(mqtt_publish, Host, ?MODULE, mqtt_publish, 50).

reload(_Host, _NewOpts, _OldOpts) -> ok.

depends(_Host, _Opts) -> [{mod_mqtt, hard}].

mod_options(_Host) -> [].

mod_doc() -> #{desc => <<"Shares mod_mqtt's index of retained topics across the cluster.">>}.

%% Runs on the node that took the publish, after mod_mqtt stored it.
mqtt_publish({_, Host, _}, #publish{retain = true, topic = Topic, payload = Payload}, _Expiry) ->
    Key = {topic_key(Topic), Host},
    Update = case Payload of
                 <<>> -> {ets, delete, [mqtt_topic_cache, Key]};
                 _ -> {ets, insert, [mqtt_topic_cache, {Key, Topic}]}
             end,
    {M, F, A} = Update,
    [erpc:cast(Node, M, F, A) || Node <- ejabberd_cluster:get_nodes(), Node =/= node()],
    ok;
mqtt_publish(_USR, _Pkt, _Expiry) ->
    ok.

%% The index key mod_mqtt uses: the topic's levels with their '/' separators between them.
topic_key(Topic) ->
    case join_key(binary:split(Topic, <<"/">>, [global])) of
        [<<>> | T] -> T;
        T -> T
    end.

join_key([X, Y | T]) -> [X, $/ | join_key([Y | T])];
join_key([X]) -> [X];
join_key([]) -> [].
