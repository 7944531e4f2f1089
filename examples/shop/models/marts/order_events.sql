select
    'order-' || cast(order_id as varchar) as event_id,
    order_id,
    'order_placed' as event_type,
    cast(order_date as timestamp) as event_at,
    cast(null as decimal(10, 2)) as amount
from {{ ref('stg_orders') }}

union all

select
    'payment-' || cast(payment_id as varchar) as event_id,
    order_id,
    'payment_received' as event_type,
    paid_at as event_at,
    amount
from {{ ref('stg_payments') }}
